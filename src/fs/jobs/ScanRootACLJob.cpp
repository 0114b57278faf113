/*
 * Compares the ACLs of a scan's root folder with those recorded in the tree, under the root's
 * child entry root_acl_entry, and records a difference. GetNextStep looks that entry up and copies
 * it; Perform reads the folder's info and the root ACL file in the preferences folder, and
 * compares; Complete then changes the tree. The steps hand their results on through members:
 * notPresent_, updated_, rootInfo_ and fileAcls_. A new or changed entry normally becomes a new
 * local version, while a plain read-only folder has its existing entry refreshed instead.
 */
#include "fs/jobs/ScanRootACLJob.h"

#include <unistd.h>

#include <vector>

#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/NewEntryRecord.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/acl/FSAcl.h"
#include "fs/jobs/ApplyRootACLJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

namespace {

constexpr const char* kRootAclName = "root_acl_entry";

// Both maps hold equal ACLs kind by kind.
bool MapsEqual(const AclMap& a, const AclMap& b, uint32_t posixMode) {
  // Equal sizes let the loop below test only the left iterator against its end. The maps are
  // walked in step, so equal maps must list their kinds in the same order.
  if (a.size() != b.size()) return false;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first) return false;
    // A null ACL equals only another null: the pointers differ as soon as one side is set, and
    // Equals is not reached with a null.
    if (left->second == nullptr || right->second == nullptr) {
      if (left->second != right->second) return false;
      continue;
    }
    if (!left->second->Equals(*right->second, posixMode)) return false;
  }
  return true;
}

AclMap CopyMap(const AclMap& map) {
  AclMap copy;
  // Clones the ACLs, so the copy can be given away while the source map stays whole; a null stays
  // null.
  for (const auto& [kind, acl] : map) copy.emplace(kind, acl != nullptr ? acl->Clone() : nullptr);
  return copy;
}

}  // namespace

ScanRootACLJob::ScanRootACLJob(SyncFilesController& controller, const ScanContext& context,
                               const std::string& path)
    : IndexingJob(controller), path_(path), context_(context) {
  SetActivity(1, controller.jobActivityMonitor);
}

int32_t ScanRootACLJob::AccessKind(const SyncFilesController& controller) {
  // Mobile backup is tested first, so it gives 4 even when the strategy is read only. For the
  // rest, virtual adds 2 and read only adds 1: a read-only virtual folder gives 3, a plain
  // writable one 0.
  if (controller.IsMobileBackup()) return 4;
  const bool readOnly = controller.strategy != nullptr && controller.strategy->IsReadOnly();
  if (controller.IsVirtualKind()) return readOnly ? 3 : 2;
  return readOnly ? 1 : 0;
}

bool ScanRootACLJob::IsAborted() const {
  return context_.scanState != nullptr && context_.scanState->IsAborted();
}

const std::string& ScanRootACLJob::ScannedPath(const SyncFilesController& controller) const {
  return path_.empty() ? controller.GetFolderRootPath() : path_;
}

int32_t ScanRootACLJob::GetNextStep(SyncFilesController& controller) {
  const int32_t access = AccessKind(controller);
  if (access == 3) {
    LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: Skipping due to RO folder (%d)",
             &controller.GetShare().logTag, access);
    return SKIP;
  }
  if (IsAborted()) return SKIP;
  SyncFileEntry* root = controller.GetRootEntry();
  SyncFileEntry* found = root != nullptr ? root->GetChildren().Find(kRootAclName) : nullptr;
  if (found != nullptr) {
    // The reference lets Complete reach the entry in the tree again; the snapshot is the job's own
    // copy, which Perform compares with the disk without touching the tree.
    rootAclEntry_.Assign(found);
    entrySnapshot_ = std::make_unique<SyncFileEntry>(*found);
  } else {
    notPresent_ = true;
  }
  return PERFORM_DISK;
}

bool ScanRootACLJob::IsTrustedFile(SyncFilesController& controller, const std::string& path,
                                   const std::shared_ptr<SyncHandle>& handle) {
  const ShareContext& share = controller.GetShare();
  const SyncFileInfo named = share.bridge->CreateFileInfo(path);
  const SyncFileInfo opened = share.bridge->CreateFileInfoFromHandle(handle);
  const char* refusal = nullptr;
  // The path and the open handle must both show a regular file with the same id, so that the file
  // examined is the one the handle reads.
  if (!named.IsFile() || !opened.IsFile() || named.GetFileId() != opened.GetFileId()) {
    refusal = "not a regular file";
  } else if (opened.GetUid() != static_cast<uint32_t>(geteuid())) {
    refusal = "not owned by the agent's user";
  } else if ((opened.GetPermissions() & 022) != 0) {
    // 022 is octal, the write bits of group and others: mode 0644 passes, while 0664 leaves 020
    // and is refused.
    refusal = "writable by others";
  }
  if (refusal == nullptr) return true;
  LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: ignoring root acl \"%s\" file: %s",
           &share.logTag, path.c_str(), refusal);
  return false;
}

bool ScanRootACLJob::ReadRootAclFile(SyncFilesController& controller, AclMap& acls) {
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr) return false;
  const std::string path = controller.MakePrefsFolderPath(kRootAclName);
  if (path.empty()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: no preferences folder, no root acl file",
             &share.logTag);
    return false;
  }
  const std::shared_ptr<SyncHandle> handle =
      share.bridge->CreateHandle(path, SyncHandle::kTypeFile);
  if (handle == nullptr) return false;
  if (!handle->Open(0)) {
    const ErrorInfo& error = handle->GetLastError();
    if (!error.IsFileNotFound()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: can't open root acl \"%s\" file: %O",
               &share.logTag, handle->GetPath().c_str(), Obj(error));
    }
    return false;
  }
  if (!IsTrustedFile(controller, path, handle)) return false;
  std::vector<uint8_t> buffer(kReadBufferSize);
  const uint32_t count = handle->Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (handle->GetLastError().IsError()) {
    if (!handle->GetLastError().IsFileNotFound()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: can't read root acl \"%s\" file: %O",
               &share.logTag, path.c_str(), Obj(handle->GetLastError()));
    }
    return false;
  }
  // A read that fills the buffer cannot tell whether more follows, so the largest file accepted is
  // one byte smaller than the buffer.
  if (count == buffer.size()) {
    ASSERT_FAILED();
    LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: root acl \"%s\" file is too big: %Lu",
             &share.logTag, path.c_str(),
             static_cast<unsigned long long>(handle->GetSize(nullptr)));
    return false;
  }
  if (count == 0) return false;
  const ByteVector bytes(buffer.data(), count);
  BencEntity value;
  if (Bencoding::ParseByteVector(bytes, value) == nullptr) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: ScanRootACLJob: can't parse root acl \"%s\" file. File content: %O",
             &share.logTag, path.c_str(), Obj(bytes));
    return false;
  }
  const BencEntity* list = value.IsDict() ? value.AsDict().Find("acls") : nullptr;
  if (list == nullptr || !list->IsList()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: ScanRootACLJob: can't parse root acl \"%s\" file, no 'acls' key. File "
             "content: %O",
             &share.logTag, path.c_str(), Obj(bytes));
    return false;
  }
  const uint32_t posixMode = controller.GetPosixAclMode();
  const BencodedList& elements = list->AsList();
  for (size_t i = 0; i < elements.GetCount(); ++i) {
    const BencEntity& element = *elements.ElementAt(i);
    const BencEntity* type = element.IsDict() ? element.AsDict().Find("type") : nullptr;
    // An element without a type is allowed and is filed under kind 0; a type that is not an
    // integer makes the element invalid.
    std::unique_ptr<FSAclBase> acl = element.IsDict() && (type == nullptr || type->IsInteger())
                                         ? FSAcl::Create(element)
                                         : nullptr;
    if (acl == nullptr || !acl->IsValid(share)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: ScanRootACLJob: can't parse root acl \"%s\" file, invalid entry at index "
               "%z. Encoded entry: %s",
               &share.logTag, path.c_str(), i, element.ToJsonString().c_str());
      continue;
    }
    // ACLs that can be applied under this mode are left out, so the file contributes just those
    // that cannot. Of two such elements with the same type, the later one replaces the earlier.
    if (acl->CanApply(posixMode)) continue;
    acls[element.AsDict().GetInt("type", 0)] = std::move(acl);
  }
  // False also when the file was read but all its elements were left out.
  return !acls.empty();
}

bool ScanRootACLJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr) return true;
  const std::string& scanned = ScannedPath(controller);
  rootInfo_ = share.bridge->CreateFileInfo(scanned, controller.MakeFileInfoFlags(16));
  if (!controller.GetFolderRootPath().empty()) ReadRootAclFile(controller, fileAcls_);
  if (notPresent_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: %s not presented, adding", &share.logTag,
             kRootAclName);
    AclMap acls = FSAcl::LoadForPath(rootInfo_, share, false);
    for (const auto& [kind, acl] : fileAcls_) acls[kind] = acl->Clone();
    LogDebug(LogCategory::kFiles, "FC[%R]: \"%s\" new acls: %s", &share.logTag, scanned.c_str(),
             FSAcl::DumpMap(acls).c_str());
    // WriteRootAcl is called only when the file gave no ACL, so the map passed holds just what was
    // loaded from disk.
    if (!controller.GetFolderRootPath().empty() && fileAcls_.empty()) {
      ApplyRootACLJob::WriteRootAcl(controller, acls);
    }
    return true;
  }
  if (controller.IsFSAclSyncEnabled() && entrySnapshot_ != nullptr) LogPerformOnSync(controller);
  return true;
}

// Does more than log: it sets updated_, on which Complete acts. Perform calls it only when ACL
// sync is on and the entry was found, so entrySnapshot_ is not null here.
void ScanRootACLJob::LogPerformOnSync(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const AclMap current = FSAcl::LoadForPath(rootInfo_, share, false);
  const int32_t aclId = entrySnapshot_->GetPVInfo().aclId;
  const AclMap cached =
      aclId >= 0 ? MakeAclMapForId(static_cast<uint32_t>(aclId), share) : AclMap();
  if (entrySnapshot_->HasFSErrorOfKind(3)) {
    updated_ = !MapsEqual(cached, current, controller.GetPosixAclMode());
  } else {
    updated_ = entrySnapshot_->AclsChanged(rootInfo_, share);
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: ScanRootACLJob: %s %s on disk", &share.logTag,
           kRootAclName, updated_ ? "updated" : "not updated");
  LogDebug(LogCategory::kFiles, "FC[%R]: \"%s\" cached  acls: %s", &share.logTag, kRootAclName,
           FSAcl::DumpMap(cached).c_str());
  LogDebug(LogCategory::kFiles, "FC[%R]: \"%s\" current acls: %s", &share.logTag, kRootAclName,
           FSAcl::DumpMap(current).c_str());
}

bool ScanRootACLJob::Complete(SyncFilesController& controller) {
  // Tested again, as the scan may have been aborted since GetNextStep; this job then leaves the
  // tree as it is.
  if (IsAborted()) return true;
  if (AccessKind(controller) == 1) {
    CompleteReadOnly(controller);
    return true;
  }
  if (notPresent_ || updated_) AddNewVersion(controller);
  return true;
}

void ScanRootACLJob::CompleteReadOnly(SyncFilesController& controller) {
  if (!updated_ || notPresent_) return;
  SyncFileEntry* entry = rootAclEntry_.Get();
  if (entry == nullptr) return;
  entry->SetPVInfo(PVInfo::FromFileInfo(rootInfo_, controller.GetShare()), controller.GetShare());
  // The entry has taken the disk's state by now in either case; only a non-zero overwrite setting
  // also marks it as pending and kicks the scheduled task.
  if (controller.GetOverwriteChanges() == 0) return;
  entry->SetPendingDiskOperation(true);
  controller.KickScheduledTask("Root acl was updated \"" + controller.GetFolderRootPath() + "\"",
                               false);
}

void ScanRootACLJob::AddNewVersion(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  auto entry = std::make_unique<SyncFileEntry>(
      share, PathVector::FromString(kRootAclName, controller.GetSeparator()),
      SyncFileEntry::kTypeSymlink);
  entry->SetIgnored(true);
  // Can be true here for a mobile backup, whose kind 4 is returned before the strategy is looked
  // at.
  const bool readOnly = controller.strategy != nullptr && controller.strategy->IsReadOnly();
  entry->ApplyFileInfo(rootInfo_, share, readOnly);
  entry->UpdateAclIds(CopyMap(fileAcls_), share, true);
  // A first version carries the entry's modification time. A later one must be newer than a
  // recorded version that is not the agent's own: recorded 100 and new 90 give 101, recorded 100
  // and new 120 keep 120. When the recorded version is the agent's own, the time is left alone.
  if (notPresent_) {
    entry->SetTime(entry->GetMTime());
  } else if (entrySnapshot_ != nullptr && entrySnapshot_->GetTime() >= entry->GetTime() &&
             !entrySnapshot_->IsOwnedByMe(share)) {
    entry->SetTime(entrySnapshot_->GetTime() + 1);
  }
  NewEntryRecord record;
  record.event.InitFromPath(controller, controller.MakeAbsolutePath(kRootAclName));
  // The entry is moved away here, so its time and ACL ids must be set before.
  record.local = std::move(entry);
  record.context = context_;
  controller.AddLocalEntry(record);
}
