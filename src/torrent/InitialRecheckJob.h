#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/ErrorInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "torrent/TorrentJob.h"

class FSBridgeImplBase;
class FileEntryError;
class SyncFilesController;

// Before a torrent trusts what is on disk it looks once at the file it
// completes, its parent (a stream: its owner file) and the download file:
// a file changed behind the folder is rejected, a download file longer than
// the file is cut back, a missing one is created empty, and the result says
// whether a usable download file is there and how long it is. Runs on a disk
// thread on copies of the entries; Complete hands the result to the torrent
// on the core thread. Never fails as a job: every problem is in the result.
class InitialRecheckJob : public TorrentJob {
 public:
  struct Result {
    bool completed = false;
    bool suffix_exists = false;
    bool file_exists = false;
    bool rejected = false;
    bool info_changed = false;
    uint64_t suffix_size = 0;
    ErrorInfo error;
    std::shared_ptr<FileEntryError> file_error;
  };
  using Done = std::function<void(Result&&)>;

  static constexpr int32_t kActivityRecheck = 4;

  InitialRecheckJob(TorrentFile* torrent, const SyncFileEntry& entry,
                    const SyncFileEntry& parentEntry,
                    std::shared_ptr<SyncFilesController> controller, Done done);

  bool Execute() override;
  bool Complete() override;
  int32_t GetWorkKind() const override { return 2; }
  bool UsesAsyncIO() const override { return false; }
  std::string GetDescription() const override { return entry_.GetFullPath(); }

  uint64_t GetMaxSuffixSize() const { return max_suffix_size_; }

 private:
  // Each answers whether the checks passed.
  bool CheckFile();
  void CheckSuffix();
  void CheckStream();
  void Reject(int32_t fileErrorCode, const ErrorInfo& error);

  SyncFileEntry entry_;
  SyncFileEntry parent_entry_;
  SyncFileInfo file_info_;
  uint64_t max_suffix_size_ = 0;
  std::shared_ptr<SyncFilesController> controller_;
  std::shared_ptr<FSBridgeImplBase> bridge_;
  Result result_;
  Done done_;
};
