#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fs/SyncFileInfo.h"
#include "torrent/TorrentJob.h"
#include "util/ByteVector.h"

class DirectTorrent;

// Reads a direct torrent's whole file into one buffer, with one request of
// the file's size and one byte more, page-rounded: fewer bytes than the size
// fail the job (the file shrank), more are cut off. With computeHashes the
// file's torrent information and file hash are made from the bytes read,
// and where the folder keeps per-object metadata an out-of-date entry hash is
// written there. Built and completed on the core thread, run on a disk thread
// of the file's drive.
class ReadFileJob : public TorrentJob {
 public:
  using Done = std::function<void(const ErrorInfo&, std::shared_ptr<DiskBuffer>, const SyncFileInfo&,
                                  ByteVector&& info, ByteVector&& hash)>;

  ReadFileJob(DirectTorrent* torrent, bool computeHashes, std::string path, uint64_t size,
              Done done);

  bool Execute() override;
  bool OnAsyncDone() override;
  bool Complete() override;
  bool UsesAsyncIO() const override { return async_; }
  int32_t GetWorkKind() const override { return 4; }
  std::string GetDescription() const override { return path_; }

 private:
  // The hashes of the bytes read into info_ and hash_; false when they
  // cannot be made.
  bool ComputeHashes();

  DirectTorrent* const direct_;
  std::shared_ptr<SyncHandle> handle_;
  IOResult io_result_;
  std::shared_ptr<DiskBuffer> data_;
  ByteVector info_;
  ByteVector hash_;
  Done done_;
  const std::string path_;
  const uint64_t size_;
  SyncFileInfo file_info_;
  const bool async_;
  const bool compute_hashes_;
};
