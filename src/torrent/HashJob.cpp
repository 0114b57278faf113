/*
 * Hashes one disk buffer in Execute, then passes the digest, the error and the buffer to the
 * callback in Complete, which has to run second.
 */
#include <utility>

#include "crypto/BaseHash.h"
#include "fs/DiskBuffer.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"

HashJob::HashJob(TorrentFile* torrent, std::unique_ptr<BaseHash> hasher, uint64_t offset,
                 uint64_t /*size*/, std::shared_ptr<DiskBuffer> data, Done done)
    : TorrentJob(torrent, offset, kActivityHashing),
      hasher_(std::move(hasher)),
      data_(std::move(data)),
      done_(std::move(done)) {}

HashJob::~HashJob() = default;

bool HashJob::Execute() {
  hasher_->Update(data_->Data(), data_->Size());
  digest_.resize(hasher_->GetDigestSize());
  // If Final fails, the callback receives an empty digest instead of partial bytes.
  if (!hasher_->Final(digest_.data(), digest_.size())) digest_.clear();
  hasher_.reset();
  return true;
}

bool HashJob::Complete() {
  done_(std::move(digest_), error_, data_);
  return true;
}
