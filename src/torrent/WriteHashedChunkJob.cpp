/*
 * Writes a chunk as its base does, but reports the error together with the hash given at
 * construction; the base's own callback stays null.
 */
#include <utility>

#include "fs/DiskBuffer.h"
#include "torrent/TorrentJob.h"

WriteHashedChunkJob::WriteHashedChunkJob(TorrentFile* torrent, HashedDone done, uint64_t offset,
                                         std::shared_ptr<DiskBuffer> data, ByteVector hash)
    : WriteChunkJob(torrent, nullptr, offset, std::move(data)),
      hashed_done_(std::move(done)),
      hash_(std::move(hash)) {}

bool WriteHashedChunkJob::Complete() {
  if (hashed_done_) hashed_done_(error_, hash_);
  return true;
}
