#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/SyncCoreListener.h"

class BaseTransfer;
class SyncFileEntry;

// File operations a local client asks for by a file's local path. An
// operation that arrives before the core manager has started is queued and
// run once, at the first one-second tick after the start, whatever its
// result then.
//
// Threads: StopDownloadingFile from any thread (it takes the CoreLock);
// ResolvePath under the CoreLock; the tick on the core thread with the
// CoreLock held. Lock order: the CoreLock, then mutex_.
class SyncDesktopLogic : public SyncCoreListener {
 public:
  class DelayedTask {
   public:
    virtual ~DelayedTask() = default;
    // Performs the operation again: its SYNC_ERROR code, 0 for success.
    virtual uint64_t Run() = 0;
  };

  class StopDownloadingFileTask : public DelayedTask {
   public:
    explicit StopDownloadingFileTask(std::string path) : path_(std::move(path)) {}
    uint64_t Run() override;

   private:
    const std::string path_;
  };

  // The process-wide object, made at the first call (the caller holds the
  // CoreLock) and registered as a core listener until the process exits.
  static SyncDesktopLogic* GetInstance();

  // Registers as the core listener "SyncDesktopLogic". Tests make their own.
  SyncDesktopLogic();
  virtual ~SyncDesktopLogic();
  SyncDesktopLogic(const SyncDesktopLogic&) = delete;
  SyncDesktopLogic& operator=(const SyncDesktopLogic&) = delete;

  // Stops the download of the file at path: 0 when handed to its folder,
  // SE_SD_OPERATION_DELAYED when queued, else ResolvePath's failure.
  uint64_t StopDownloadingFile(const std::string& path);
  // The sync folder holding path and its entry: 0, SE_SD_SYNC_FOLDER_NOT_FOUND
  // (no folder with a files controller holds it; a folder's own path is in
  // none) or SE_SD_SYNC_PATH_NOT_FOUND (folder is set, the entry is not).
  uint64_t ResolvePath(const std::string& path, BaseTransfer*& folder, SyncFileEntry*& entry);

  void OnSecondsTick(time_t now) override;

  size_t GetQueuedCount() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<DelayedTask>> tasks_;
};
