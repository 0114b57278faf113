#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/ScanContext.h"
#include "fs/WalkedFolders.h"
#include "fs/jobs/IndexingCoJob.h"

class FSBridgeImplBase;

// Counts what an ignored folder of a scan holds: the files, folders and
// bytes below it go to the scan's ignored totals, so that the scan's record
// covers the folder's ignored content as well. One job walks the whole
// subtree on the drive's disk thread, depth first, without making further
// jobs; it reads nothing of the tree and changes nothing.
//
// A symbolic link is entered only when the folder follows links, and a
// folder already walked (same device and inode, through a link or a bind
// mount) is counted but not walked again, so a loop ends.
//
// Threads: made, started, completed and destroyed on the core thread; the
// walk (CoPerform) on a disk thread of the folder's drive, where it yields
// every 8,192 children and while urgent work waits. The counts reach the
// scan's record on the core thread at completion.
class ScanIgnoredFolderRecJob : public IndexingCoJob {
 public:
  ScanIgnoredFolderRecJob(SyncFilesController& controller, const std::string& folderPath,
                          const ScanContext& context);

  const char* GetName() const override { return "ScanIgnoredFolderRecJob"; }
  std::string GetDescription() const override { return folderPath_; }
  FCPriority GetPriority() const override { return context_.GetBasePriority(); }
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

  // What the walk found so far.
  uint64_t GetFiles() const { return files_; }
  uint64_t GetFolders() const { return folders_; }
  uint64_t GetBytes() const { return bytes_; }
  const ErrorInfo& GetListError() const { return listError_; }

 private:
  // The children after which the walk yields: one in 8,192.
  static constexpr uint64_t kYieldMask = 8191;

  Task WalkFolder(SyncFilesController& controller, std::string path);
  bool IsAborted() const;
  // The walk has a storage error to stop for (reads it under the core lock).
  bool HasStorageError(SyncFilesController& controller) const;
  bool MustYieldForUrgentWork(SyncFilesController& controller) const;

  std::string folderPath_;
  ScanContext context_;
  ErrorInfo listError_;
  // Taken on the core thread for the walk.
  std::shared_ptr<FSBridgeImplBase> bridge_;
  bool followLinks_ = false;
  bool interruptible_ = false;
  uint64_t files_ = 0;
  uint64_t folders_ = 0;
  uint64_t bytes_ = 0;
  uint64_t walkedChildren_ = 0;
  WalkedFolders walked_;
};
