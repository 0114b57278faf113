#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fs/SyncFileInfo.h"
#include "torrent/TorrentJob.h"
#include "util/ByteVector.h"

class TorrentHasher;

// Ends the indexing of a file a torrent hashed piece by piece while serving
// it: the collected piece hashes become the torrent information and the
// file hash; the file's disk information is read back through its open
// handle so that the torrent can tell whether the file changed meanwhile.
// Where the folder keeps per-object metadata and the entry's hash is out of
// date, the hash is written there instead. Built and completed on the core
// thread, run on a disk thread of the file's drive.
class CompleteIndexingJob : public TorrentJob {
 public:
  using Done = std::function<void(const SyncFileInfo&, const ErrorInfo&, ByteVector&& info,
                                  ByteVector&& hash)>;

  CompleteIndexingJob(TorrentFile* torrent, int32_t file, std::shared_ptr<TorrentHasher> hasher,
                      Done done);

  bool Execute() override;
  bool Complete() override;
  int32_t GetWorkKind() const override { return 4; }
  bool UsesAsyncIO() const override;
  std::string GetDescription() const override;

 private:
  const int32_t file_;
  std::shared_ptr<TorrentHasher> hasher_;
  ByteVector info_;
  ByteVector hash_;
  SyncFileInfo file_info_;
  Done done_;
  // The torrent's file size, for the metadata written after seeding.
  const uint64_t file_size_;
};
