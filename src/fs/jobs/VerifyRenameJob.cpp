/*
 * Decides whether a detected rename still holds, first against the disk and then against the entry
 * tree. The constructor notes which entries exist, Perform compares the two paths on disk, and
 * Complete checks the entries again before it reports anything. The cancelled_ flag carries the
 * verdict from one thread to the other.
 */
#include "fs/jobs/VerifyRenameJob.h"

#include <memory>

#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

VerifyRenameJob::VerifyRenameJob(SyncFilesController& controller, const std::string& sourcePath,
                                 const std::string& destinationPath, const SyncFileId& expectedId,
                                 const ScanContext& context)
    : BaseEntryJob(controller, std::string_view(sourcePath)),
      sourcePath_(sourcePath),
      destinationPath_(destinationPath),
      context_(context),
      expectedId_(expectedId),
      sourceInfo_(SyncFileInfo::CreateEmpty()),
      destinationInfo_(SyncFileInfo::CreateEmpty()) {
  // A weak reference that reads null later cannot tell an entry that went away from one that was
  // never there, so presence is noted now. A destination that had no entry at the start therefore
  // does not cancel the rename in Complete.
  hadSource_ = GetEntry() != nullptr;
  SyncFileEntry* destination =
      controller.FindEntryByDiskPath(controller.MakeRelativePath(destinationPath));
  hadDestination_ = destination != nullptr;
  if (hadDestination_) destinationEntry_.Assign(destination);
}

bool VerifyRenameJob::IsScanAborted() const {
  return context_.scanState != nullptr && context_.scanState->IsAborted();
}

int32_t VerifyRenameJob::GetNextStep(SyncFilesController& controller) {
  if (IsScanAborted()) return SKIP;
  infoFlags_ = controller.MakeFileInfoFlags(4);
  return PERFORM_DISK;
}

bool VerifyRenameJob::Perform(SyncFilesController& controller) {
  sourceInfo_ = controller.GetFileInfo(sourcePath_, infoFlags_);
  // A source that is back settles the matter, and the destination is then not read at all.
  if (sourceInfo_.Exists()) {
    Cancel("src exists on disk");
    return true;
  }
  destinationInfo_ = controller.GetFileInfo(destinationPath_, infoFlags_);
  if (!destinationInfo_.Exists()) {
    Cancel("dst not exists on disk");
    return true;
  }
  if (destinationInfo_.GetFileId() != expectedId_) {
    // Held in a local so that the pointer given to Cancel stays valid while it logs.
    const std::string reason = "dst has unexpected file_id, " +
                               destinationInfo_.GetFileId().ToString() +
                               " != " + expectedId_.ToString();
    Cancel(reason.c_str());
  }
  return true;
}

// Runs on the disk thread or the core thread, so it only logs and sets the flag; notifying the
// controller is left to Complete.
void VerifyRenameJob::Cancel(const char* reason) {
  LogDebug(LogCategory::kFiles, "FC[%R]: cancel rename \"%s\" to \"%s\", %s",
           &GetController().GetShare().logTag, sourcePath_.c_str(), destinationPath_.c_str(),
           reason);
  cancelled_ = true;
}

bool VerifyRenameJob::Complete(SyncFilesController& controller) {
  // An abort silently drops a rename that still held, but one that Perform already cancelled goes
  // on, so its two paths are still posted.
  if (!cancelled_ && IsScanAborted()) return true;
  if (!cancelled_) {
    if (hadSource_ && GetEntry() == nullptr) {
      Cancel("src entry outdated");
    } else if (hadDestination_ && destinationEntry_.Get() == nullptr) {
      Cancel("dst entry outdated");
    }
  }
  if (cancelled_) {
    // Both paths are examined again as ordinary changes.
    controller.NotifyFileChanged(sourcePath_, false);
    controller.NotifyFileChanged(destinationPath_, false);
    return true;
  }
  FSEvent event;
  event.InitFromPath(controller, sourcePath_);
  // The event describes the old path, with a copy of its own of the info that found nothing there;
  // the new place travels separately as destinationInfo_.
  event.info = std::make_shared<SyncFileInfo>(sourceInfo_);
  controller.OnFileInfoForEntry(event, &destinationInfo_, true, std::string(), context_);
  return true;
}
