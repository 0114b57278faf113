/*
 * Carries a rename through three steps that share moveResult_. GetNextStep checks the paths as
 * text and the state of both entries, Perform checks links and moves the file, and Complete
 * updates the tree or reports the failure. The flag starts out false, so a return from Perform
 * that leaves it alone ends in OnRenameFailed.
 */
#include "fs/jobs/RenameFileJob.h"

#include <utility>

#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ScanContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "util/PathRelation.h"

RenameFileJob::RenameFileJob(SyncFilesController& controller, uint64_t userData,
                             std::string sourcePath, std::string destinationPath,
                             RenameFileJobCallback* callback)
    : BaseEntryJob(controller),
      userData_(userData),
      sourcePath_(std::move(sourcePath)),
      destinationPath_(std::move(destinationPath)),
      callback_(callback) {}

// Walks the part of path after root one component at a time. With root "/r", "/r/a/../b" leaves
// "a/../b" and is refused at its second component, although it would resolve to a place inside the
// root.
bool RenameFileJob::NamesPathBelow(const std::string& root, const std::string& path) {
  if (root.empty() || !IsSubPath(root, path)) return false;
  const std::string_view relative = GetRelativePathView(path, root);
  size_t start = 0;
  // The bound includes the size so that a trailing slash is caught: "a/" has size 2, and the pass
  // with start 2 sees an empty component.
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view component = relative.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

bool RenameFileJob::HasNoLinkOnTheWay(SyncFilesController& controller, const std::string& path) {
  const std::string& root = controller.GetFolderRootPath();
  const auto& bridge = controller.GetShare().bridge;
  // Expects a path that passed NamesPathBelow. For root "/r" and path "/r/a/b.txt" the search
  // starts at index 3, finds the slash at 4 and checks "/r/a"; neither the root nor the last
  // component is tested.
  for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (bridge->CreateFileInfo(path.substr(0, slash)).IsSymlink()) return false;
  }
  return true;
}

void RenameFileJob::Fail() {
  if (callback_ != nullptr) callback_->OnRenameFailed(userData_, sourcePath_);
}

int32_t RenameFileJob::GetNextStep(SyncFilesController& controller) {
  const std::string& root = controller.GetFolderRootPath();
  SyncFileEntry* source = nullptr;
  const SyncFileEntry* destination = nullptr;
  // Checked before the paths are made relative, so the tree is searched only for paths below the
  // root.
  const bool inside = NamesPathBelow(root, sourcePath_) && NamesPathBelow(root, destinationPath_);
  if (inside) {
    source = controller.FindEntry(controller.MakeRelativePath(sourcePath_));
    destination = controller.FindEntry(controller.MakeRelativePath(destinationPath_));
  }
  // A source selected for download must already be on disk, while one not selected may be renamed
  // without its file.
  const bool allowed = inside && source != nullptr && controller.HasWriteAccess() &&
                       (destination == nullptr || !destination->IsCreated(true)) &&
                       (!source->IsSelectedForDownload() || source->ExistsOnDisk(true));
  if (!allowed) {
    Fail();
    return SKIP;
  }
  return PERFORM_DISK;
}

bool RenameFileJob::Perform(SyncFilesController& controller) {
  const auto& bridge = controller.GetShare().bridge;
  if (bridge == nullptr || !HasNoLinkOnTheWay(controller, sourcePath_) ||
      !HasNoLinkOnTheWay(controller, destinationPath_)) {
    return true;
  }
  const SyncFileInfo source = bridge->CreateFileInfo(sourcePath_);
  const SyncFileInfo destination = bridge->CreateFileInfo(destinationPath_);
  // Tested before the source, so an existing destination refuses the rename even when there is no
  // source file to move.
  if (destination.Exists()) return true;
  if (!source.Exists()) {
    // With nothing to move the disk step counts as done, and Complete still renames the entry.
    moveResult_ = true;
    return true;
  }
  ErrorInfo error;
  moveResult_ = bridge->MoveFile(sourcePath_, destinationPath_, &error);
  return true;
}

bool RenameFileJob::Complete(SyncFilesController& controller) {
  if (!moveResult_) {
    Fail();
    return true;
  }
  // Runs only after the disk step succeeded, so a failed move leaves the tree as it was.
  SyncFileEntry* renamed =
      controller.ProcessLocalRename(sourcePath_, destinationPath_, std::string(), ScanContext(),
                                    SyncFilesController::LocalRenameCallback());
  // The source entry stays at its path, marked deleted.
  SyncFileEntry* source = controller.FindEntry(controller.MakeRelativePath(sourcePath_));
  if (callback_ != nullptr) callback_->OnRenamed(userData_, source, renamed);
  return true;
}
