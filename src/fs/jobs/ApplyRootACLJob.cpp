/*
 * Applies the ACL recorded by the root ACL entry to the folder root on disk, then writes the ACLs
 * that cannot be applied there to a file in the preferences folder. The first step settles on the
 * core thread which entry wins and copies what the disk step needs into the job: the wanted state
 * in the remote entry, the state expected on disk in expected_. The disk step leaves its outcome
 * in fsError_ and rescanRoot_, and the completion turns these into marks on the tree entry, a
 * repair task or a new scan.
 */
#include "fs/jobs/ApplyRootACLJob.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncError.h"
#include "core/SyncPeer.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileAttributesActivityScope.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/acl/FSAcl.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs/ScanRootACLJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/StringSerializable.h"
#include "util/linux/FolderRoots.h"

namespace {

// Kind 3 marks a failed write of the ACL file and kind 4 an unreadable root. RecordedAcls looks
// for both, and a successful completion removes both.
constexpr uint32_t kRootAclErrorKind = 3;
constexpr uint32_t kReadAclErrorKind = 4;

}  // namespace

ApplyRootACLJob::ApplyRootACLJob(SyncFilesController& controller, SyncFileEntry* entry,
                                 std::shared_ptr<SyncPeer> context)
    : BaseFileEntryJob(controller, entry, std::move(context)) {
  SetActivity(JobActivityInfo::kFileAttributes, controller.jobActivityMonitor);
}

std::string ApplyRootACLJob::GetDescription() const {
  return "Write ACL on " + BaseFileEntryJob::GetDescription();
}

// After a failure the entry's own ACL ids name what was wanted, not what the root holds, so the id
// stored with the failure is preferred. If the ids stand for mode 0755 and the failed run stored
// an id for 0700, the result is 0700, and a root still at 0700 passes the comparison in
// ApplyToRoot. A negative aclId means none was stored, and the entry's ids are used.
AclMap ApplyRootACLJob::RecordedAcls(const SyncFileEntry& entry, const ShareContext& share) {
  const int32_t aclId = entry.GetPVInfo().aclId;
  const bool failedBefore =
      entry.HasFSErrorOfKind(kRootAclErrorKind) || entry.HasFSErrorOfKind(kReadAclErrorKind);
  if (failedBefore && aclId >= 0) {
    return MakeAclMapForId(static_cast<uint32_t>(aclId), share);
  }
  return SyncFileEntry::GetAclMap(entry.GetAclIds(), share);
}

// Without a folder key nothing can be verified, so the entry is refused just as with a bad
// signature.
bool ApplyRootACLJob::AcceptsRemoteEntry(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const std::shared_ptr<FolderKey>& key = controller.GetFolderKey();
  if (key != nullptr &&
      key->VerifyEntrySignature(GetRemoteEntry(), share, share.GetHashingMode())) {
    return true;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: skip root acl job - entry of peer %04X is not signed with the folder's "
           "read-write key",
           &share.logTag, GetContextShortId());
  return false;
}

int32_t ApplyRootACLJob::GetFirstStep(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (GetContext() != nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: root acl job (remote): %O", &share.logTag,
             Obj(GetRemoteEntry().GetAllFmt(share)));
    // Both checks come before the tree is touched, so a refused entry leaves the tree as it was.
    if (!AcceptsRemoteEntry(controller) || !CanInsertRemoteEntry(controller)) return SKIP;
    // Must run before UpdateEntryCopy below: that call puts the peer's entry into the tree, and
    // the ACLs the root was last known to carry could no longer be read from it.
    if (const SyncFileEntry* local = GetLocalEntry(); local != nullptr) {
      LogDebug(LogCategory::kFiles, "FC[%R]: root acl job (local): %O", &share.logTag,
               Obj(local->GetAllFmt(share)));
      expected_ = RecordedAcls(*local, share);
    }
    SyncFileEntry* inserted = controller.GetTree().UpdateEntryCopy(GetRemoteEntry());
    if (inserted == nullptr) return SKIP;
    inserted->SetIgnored(true);
    SetLocalEntry(inserted);
    controller.GetListener().OnRootAclApplied();
  } else {
    SyncFileEntry* local = GetLocalEntry();
    if (local == nullptr) return SKIP;
    LogDebug(LogCategory::kFiles, "FC[%R]: root acl job: %O", &share.logTag,
             Obj(local->GetAllFmt(share)));
    // A repair compares the root with what the entry recorded too, so that
    // a root changed meanwhile is scanned again, not overwritten.
    expected_ = RecordedAcls(*local, share);
    // From here both modes look alike: the disk step takes the wanted state from the remote entry
    // and needs no access to the tree.
    MutableRemoteEntry() = *local;
  }
  // Comes after the insertion on purpose of order: a peer's entry stays in the tree even when the
  // folder has no path or no ACL mode is enabled, and just the disk work is skipped.
  if (controller.GetFolderRootPath().empty() || !share.IsAnyAclModeEnabled()) return SKIP;
  hadLocalEntry_ = GetLocalEntry() != nullptr;
  return PERFORM_DISK;
}

// The version stored in the remote entry travels on: CoComplete copies it to the tree entry
// together with the error, where a later RecordedAcls can find its aclId. That lets a repair tell
// an untouched root from one changed since.
void ApplyRootACLJob::KeepRootState(SyncFilesController& controller, const SyncFileInfo& root,
                                    const FileEntryFSError& failure) {
  const ShareContext& share = controller.GetShare();
  MutableRemoteEntry().SetPVInfo(PVInfo::FromFileInfo(root, share), share);
  fsError_ = failure;
}

// A version has room for a single ACL id, so the map is cut down to its POSIX ACL before ids are
// made, and ids[0] is then sure to belong to it. With no POSIX ACL expected, the remote entry's
// version stays untouched.
void ApplyRootACLJob::RecordExpectedState(const ShareContext& share) {
  const auto posix = expected_.find(FSAclBase::kPosix);
  if (posix == expected_.end() || posix->second == nullptr) return;
  AclMap one;
  one.emplace(FSAclBase::kPosix, posix->second->Clone());
  const std::vector<uint32_t> ids = AclIdsFromMap(one, share);
  if (ids.empty()) return;
  PVInfo version;
  version.type = SyncFileEntry::kTypeFolder;
  version.aclId = static_cast<int32_t>(ids[0]);
  MutableRemoteEntry().SetPVInfo(version, share);
}

// True lets CoPerform go on to the ACL file, also when the root needed no change. False ends the
// disk work, with either fsError_ set for a repair or rescanRoot_ set for a new scan.
bool ApplyRootACLJob::ApplyToRoot(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const std::string& rootPath = controller.GetFolderRootPath();
  const SyncFileInfo root =
      share.bridge->CreateFileInfo(rootPath, controller.MakeFileInfoFlags(18));
  // With ACL sync off the root is left alone, but the ACL file is still written.
  if (!controller.IsFSAclSyncEnabled()) return true;
  if (root.GetError().IsError() || !root.Exists()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: skip root acl job - unable to obtain root folder info, error = %O",
             &share.logTag, Obj(root.GetError()));
    // Not applied: the entry stays marked for the repair task, which
    // compares the root with what it should still hold.
    RecordExpectedState(share);
    fsError_ = SyncFileEntry::MakeFSError(kReadAclErrorKind, share, root.GetError());
    return false;
  }
  const uint32_t posixMode = share.GetPosixAclMode();
  const AclMap current = FSAcl::LoadForPath(root, share, false);
  // With write access a local change counts: if the root was expected at 0755 and is found at
  // 0700, it is scanned again and not overwritten. A read-only folder skips this check, so the
  // wanted ACL replaces whatever is there.
  if (controller.HasWriteAccess()) {
    if (!hadLocalEntry_) {
      LogDebug(LogCategory::kFiles, "FC[%R]: skip root acl job - unexpected local state (missing)",
               &share.logTag);
      rescanRoot_ = true;
      return false;
    }
    if (!AclMapsAgree(expected_, current, posixMode)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: skip root acl job - unexpected local state: %s != %s",
               &share.logTag, FSAcl::DumpMap(expected_).c_str(), FSAcl::DumpMap(current).c_str());
      rescanRoot_ = true;
      return false;
    }
  } else {
    LogDebug(LogCategory::kFiles, "FC[%R]: ignore local state of root acl - R/O", &share.logTag);
  }
  const SyncFileEntry& remote = GetRemoteEntry();
  const AclMap wanted = SyncFileEntry::GetAclMap(remote.GetAclIds(), share);
  // A pending disk operation forces the write even when the ACLs already agree, since an earlier
  // run did not finish.
  if (AclMapsAgree(wanted, current, posixMode) && !remote.IsPendingDiskOperation()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: will not apply locally enabled ACL: entry has desired state on disk",
             &share.logTag);
    return true;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: root acl job - applying attributes to share root",
           &share.logTag);
  FileAttributesActivityScope scope(controller, rootPath, "Write");
  const FileEntryFSError written = scope.Write(nullptr, rootPath, &MutableRemoteEntry());
  if (written.IsError()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: skip root acl job - unable to write attrs: %s, error: %d", &share.logTag,
             "root_acl_entry", errno);
    KeepRootState(controller, root, written);
    return false;
  }
  return true;
}

QM_COROUTINE ApplyRootACLJob::Task ApplyRootACLJob::CoPerform(SyncFilesController& controller,
                                                              CoUtil::Scheduler& /*scheduler*/) {
  if (!ApplyToRoot(controller)) co_return;
  const ShareContext& share = controller.GetShare();
  LogDebug(LogCategory::kFiles, "FC[%R]: root acl job - writing acls to root_acl_entry",
           &share.logTag);
  const ErrorInfo written =
      WriteRootAcl(controller, SyncFileEntry::GetAclMap(GetRemoteEntry().GetAclIds(), share));
  if (written.IsError()) {
    fsError_ = SyncFileEntry::MakeFSError(kRootAclErrorKind, share, written);
  }
}

QM_COROUTINE ApplyRootACLJob::Task ApplyRootACLJob::CoComplete(SyncFilesController& controller,
                                                               CoUtil::Scheduler& /*scheduler*/) {
  // Queued here, on the core thread, rather than from the disk thread.
  if (rescanRoot_) controller.QueueRootAclScan(std::string(), ScanContext());
  // The tree entry can be gone by now; the scan queued above does not depend on it. A rescan sets
  // no fsError_, so it takes the success branch below.
  SyncFileEntry* local = GetLocalEntry();
  if (local == nullptr) co_return;
  const ShareContext& share = controller.GetShare();
  if (fsError_.IsError()) {
    // The mark, the version and the error record are all in place before the task is kicked,
    // because the next attempt reads its starting state from them.
    local->SetPendingDiskOperation(true);
    local->SetPVInfo(GetRemoteEntry().GetPVInfo(), share);
    controller.AddEntryFSError(local, fsError_);
    controller.KickScheduledTask(
        "failed to apply acl to folder \"" + controller.GetFolderRootPath() + "\"", false);
    co_return;
  }
  // Undoes all that a failed run left behind. The stored version has to go too, as it describes a
  // root that has since been dealt with.
  local->SetPendingDiskOperation(false);
  local->ClearPVInfo(share);
  controller.RemoveEntryFSError(local, kRootAclErrorKind);
  controller.RemoveEntryFSError(local, kReadAclErrorKind);
}

// A missing folder path, bridge or preferences folder is no error: the result is empty and nothing
// is written.
ErrorInfo ApplyRootACLJob::WriteRootAcl(SyncFilesController& controller, const AclMap& acls) {
  ErrorInfo result;
  if (controller.GetFolderRootPath().empty() || controller.GetShare().bridge == nullptr) {
    return result;
  }
  const uint32_t posixMode = controller.GetPosixAclMode();
  BencEntity root(BENC_DICT);
  BencodedList& list = root.AsDict().Insert("acls", BencEntity(BENC_LIST))->AsList();
  for (const auto& [kind, acl] : acls) {
    if (acl == nullptr || acl->CanApply(posixMode)) continue;
    list.Append(acl->GetDict());
  }
  const ByteVector bytes = Bencoding::Serialize(root);
  const std::string path = controller.MakePrefsFolderPath("root_acl_entry");
  const ByteVector& tag = controller.GetShare().logTag;
  if (path.empty()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: no preferences folder, root acl file not written", &tag);
    return result;
  }
  // The limit itself is already too much: with a buffer of 4096 bytes, 4095 are written and 4096
  // refused. The test precedes the removal, so an older file survives a refusal.
  if (bytes.size() >= ScanRootACLJob::kReadBufferSize) {
    LogDebug(LogCategory::kFiles, "FC[%R]: can't write root acl \"%s\" file: %z bytes is too big",
             &tag, path.c_str(), bytes.size());
    return ErrorInfo(SE_FS_CANNOT_WRITE_ACL, "too big");
  }
  const std::shared_ptr<SyncHandle> handle =
      controller.GetShare().bridge->CreateHandle(path, SyncHandle::kTypeFile);
  // Whatever stands at the path goes first (a link is removed, never
  // followed), and the file is made anew, so no planted link can redirect
  // the write.
  ErrorInfo removal;
  // A file that was not there is the normal first run, so that one error is let through.
  if (handle != nullptr && !handle->Delete(false, &removal) && !removal.IsFileNotFound()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: can't write root acl \"%s\" file: %O", &tag,
             path.c_str(), Obj(removal));
    return removal;
  }
  if (handle == nullptr || !handle->Open(6)) {
    if (handle != nullptr) result = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "FC[%R]: can't open root acl \"%s\" file for write: %O", &tag,
             path.c_str(), Obj(result));
    return result;
  }
  const uint32_t written = handle->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  handle->Close();
  // Looked at after Close, so the handle is closed on both failure paths below.
  if (handle->GetLastError().IsError()) {
    result = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "FC[%R]: can't write root acl \"%s\" file: %O", &tag,
             path.c_str(), Obj(result));
    return result;
  }
  // A short count can come without an error, and a cut-off dictionary must not pass as success.
  if (written != bytes.size()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: can't write root acl \"%s\" file: %z of %z bytes written", &tag, path.c_str(),
             static_cast<size_t>(written), bytes.size());
    return ErrorInfo(SE_FS_CANNOT_WRITE_ACL, "partially written");
  }
  // Its reader takes it only when nobody else may write it.
  if (controller.GetShare().bridge->IsLocalStorage()) FolderRoots::ChangeMode(path.c_str(), 0600);
  return result;
}

// Runs however the job ended, so a repair that was skipped at its first step re-arms the task as
// well as one that failed on disk. CoComplete clears the pending mark on success, and then nothing
// is kicked. The entry is still reachable here because the base classes are destroyed after this
// body.
FixRootACLErrorJob::~FixRootACLErrorJob() {
  const SyncFileEntry* local = GetLocalEntry();
  if (local != nullptr && local->IsPendingDiskOperation()) {
    GetController().KickScheduledTask("FixFSError failed for root acl", false);
  }
}
