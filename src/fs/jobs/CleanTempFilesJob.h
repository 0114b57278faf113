#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/jobs/TridentJob.h"
#include "fs/util/PathVector.h"

// Removes what downloads and drive tests leave at the top of a folder's
// preferences folder: download files (names ending in ".!sync") and
// drive-test files (names beginning with "drive_test"). Without validation
// every such file goes. With validation a download file named after an
// entry whose download is still expected stays, that of any other entry is
// removed through the files controller, and one that names no entry is
// deleted. A preferences folder that is the folder root or lies above it is
// refused: its clearing would reach the folder's own content.
//
// A download file that one of the folder's loaded torrents writes or is to
// move into place stays whatever the tree says: the job runs while the agent
// downloads (after each whole-folder scan), and a finished download keeps
// its file between its last piece and its post-download job.
//
// Steps: PerformMain on the core thread (the tree snapshot: each entry's
// path and whether its download is expected), PerformDisk on the drive's disk
// thread (the walk, then the removals), PerformWorker on the worker pool
// (the matching). The tree is read on the core thread, and under the core
// lock by the removals. One holder at a time, so the job's fields need no
// lock.
class CleanTempFilesJob : public TridentJob {
 public:
  CleanTempFilesJob(SyncFilesController& controller, bool validateWithTree);

  const char* GetName() const override { return "CleanTempFilesJob"; }
  bool Complete(SyncFilesController& controller) override;
  using TridentJob::Complete;
  int32_t PerformMain(SyncFilesController& controller) override;
  int32_t PerformDisk(SyncFilesController& controller) override;
  int32_t PerformWorker(SyncFilesController& controller) override;
  uint8_t GetDiskPriority() const override { return 1; }

  // Whether the entry's download is still expected: a non-empty file or
  // stream, neither invalidated nor ignored, created, selected for download
  // and not (fully) on disk. Core thread.
  static bool IsDownloadExpected(const SyncFileEntry& entry);

 private:
  static constexpr const char* kDownloadSuffix = ".!sync";
  static constexpr const char* kDriveTestPrefix = "drive_test";

  struct SnapshotItem {
    PathVector path;
    bool keep = false;
  };
  // A matched download file the controller is to remove.
  struct EntryToClean {
    PathVector path;
    std::string fullPath;
    std::string name;
  };

  int32_t CollectTempFiles(SyncFilesController& controller);
  // The second disk visit: removes the matched and unmatched download files
  // that no download owns now. Takes the core lock.
  void RemoveUnowned(SyncFilesController& controller);
  void DeleteTempFile(SyncFilesController& controller, const std::string& path);
  // The preferences folder may be cleared: a folder strictly inside the
  // folder root or elsewhere, never the root or one of its ancestors.
  bool IsPrefsFolderClearable(const SyncFilesController& controller) const;

  std::shared_ptr<SyncFilesController> controller_;
  std::vector<std::string> tempFileNames_;
  std::vector<EntryToClean> entriesToClean_;
  std::vector<SnapshotItem> treeSnapshot_;
  bool validateWithTree_;
};
