#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/ErrorInfo.h"
#include "fs/DirectoryEnum.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/PVInfo.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/WalkedFolders.h"
#include "fs/jobs/IndexingCoJob.h"
#include "fs/util/PathVector.h"

class FSBridgeImplBase;
class FilesControllerStrategy;

// Lists one folder of the storage for a scan and compares it with the
// folder's children in the entry tree: every child that may have changed, or
// is new, goes to the controller's check; when the folder is fully listed
// its existing sub-folders are scanned by jobs of their own and the children
// the listing missed go to the controller's pass over the listed folder.
// A listing runs in passes bounded by fs_indexing_flag_delay seconds and by
// the room in the controller's queue; a folder not fully listed goes on in a
// continuation job at the front of its queue.
//
// Threads: made, started, completed and destroyed on the core thread; the
// listing pass (CoPerform) on a disk thread of the folder's drive. One
// holder at a time, so the job's fields need no lock.
class ScanFolderJob : public IndexingCoJob {
 public:
  // folder null: the folder root (path must be the scan's root).
  ScanFolderJob(SyncFilesController& controller, SyncFileEntry* folder, const std::string& path,
                const ScanContext& context);
  // The continuation of a job whose pass ended before the folder was fully
  // listed: takes over its listing and its running count.
  explicit ScanFolderJob(ScanFolderJob& previous);
  ~ScanFolderJob() override;

  const char* GetName() const override { return "ScanFolderJob"; }
  std::string GetDescription() const override { return folderPath_; }
  bool CanStart() override;
  FCPriority GetPriority() const override { return context_.GetBasePriority(); }
  void OnOutdated(SyncFilesController& controller) override;
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

  // A child name of the folder: the tree's entry (empty for a new name) and
  // what the listing found.
  struct ScanChild {
    FileEntryWeakPtr entryRef;
    std::optional<PVInfo> pvInfo;
    int64_t accessTime = -1;
    bool onDisk = false;
    bool ignored = false;
    bool invalidated = false;
    bool needsCheck = true;
    // The entry stands on disk with nothing about it pending: pvInfo is what
    // the agent recorded when it last read or wrote it.
    bool settled = false;
    // pvInfo is the version recorded with the entry, not one built from it.
    bool recorded = false;
  };

 private:
  using ChildMap = std::unordered_map<std::string, ScanChild>;
  // The mark a waiting scan of this kind leaves on its path.
  uint32_t ScanMark() const { return context_.GetBasePriority() == 1 ? 8u : 4u; }
  void UpdateScanMark(bool set);
  SharedScanState* State() const { return context_.scanState.get(); }
  bool IsAborted() const;
  // Reports the failed listing; the children of the pass are dropped.
  void RecordListError(SyncFilesController& controller);
  void ProcessFound(SyncFilesController& controller, const std::string& name, ScanChild& child,
                    const SyncFileInfo& info);
  // An ignored sub-folder's content counted for the scan, when it counts
  // ignored content (never the preferences folder at the root).
  void QueueIgnoredFolderCount(SyncFilesController& controller, const std::string& path);
  void QueueSubFolderScans(SyncFilesController& controller);
  // With links followed: the listed child is a folder that the listed folder
  // is inside of (or the listed folder itself), reached through a link or a
  // bind mount. Disk thread.
  bool LeadsBackOnTheWay(const SyncFileInfo& info);

  std::string folderPath_;
  PathVector pathVector_;
  ScanContext context_;
  bool listingDone_ = false;
  bool countedRunning_ = false;
  bool holdsScanMark_ = false;
  int64_t timeSlice_ = 3;
  ErrorInfo listError_;
  uint64_t batchLimit_ = 10;
  FileEntryWeakPtr folderEntry_;
  bool isRoot_ = false;
  // Taken on the core thread for the disk thread's pass.
  std::shared_ptr<FSBridgeImplBase> bridge_;
  std::shared_ptr<FilesControllerStrategy> strategy_;
  uint32_t infoFlags_ = 0;
  bool followLinks_ = false;
  std::string rootPath_;
  // The listed folder and the folders above it up to the folder root, as
  // the links on the way resolve; read from disk at the first sub-folder.
  bool onTheWayRead_ = false;
  WalkedFolders onTheWay_;
  std::shared_ptr<DirectoryEnum> enumerator_;
  bool opened_ = false;
  std::shared_ptr<ChildMap> children_;
  std::deque<std::pair<std::string, SyncFileInfo>> foundQueue_;
  std::deque<std::string> subFolderQueue_;
};
