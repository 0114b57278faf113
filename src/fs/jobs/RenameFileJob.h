#pragma once

#include <cstdint>
#include <string>

#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/RenameFileJobCallback.h"

// Renames a file of the folder on request of the entry controller: on disk
// first (a file not on disk renames only its entry), then its entry subtree
// in the tree (SyncFilesController::ProcessLocalRename), and tells the
// requester. It holds the controller alone, so no other entry job of the
// folder runs meanwhile.
//
// Refused, through OnRenameFailed, when the folder's key may not change the
// folder, when the destination has a live entry or a file on disk, and when
// either path leaves the folder root: by its text ("..", another root) or
// through a link on the way.
//
// Threads: core thread but for Perform (disk thread of the folder's drive),
// which reads only the job's paths and the storage.
class RenameFileJob : public BaseEntryJob {
 public:
  // source and destination: full paths. callback may be null.
  RenameFileJob(SyncFilesController& controller, uint64_t userData, std::string sourcePath,
                std::string destinationPath, RenameFileJobCallback* callback);

  const char* GetName() const override { return "RenameFileJob"; }
  std::string GetDescription() const override { return sourcePath_; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

  // Whether path lies strictly below root by its components: absolute, no
  // empty, "." or ".." component after root.
  static bool NamesPathBelow(const std::string& root, const std::string& path);

 private:
  // No folder between the root and path's parent is a link. Disk thread.
  static bool HasNoLinkOnTheWay(SyncFilesController& controller, const std::string& path);
  void Fail();

  uint64_t userData_;
  std::string sourcePath_;
  std::string destinationPath_;
  bool moveResult_ = false;
  RenameFileJobCallback* callback_;
};
