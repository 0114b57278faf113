// A file's state on disk taken into its entry (times, permissions, metadata
// hash, ids, ACLs), and the entry's ACLs put back onto the file.

#include <cerrno>
#include <memory>

#include "core/TransferSettings.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/AclMap.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/CompactTime.h"
#include "util/string/HexText.h"

namespace {

constexpr uint32_t kPermExecutable = 0755;
constexpr uint32_t kPermPlain = 0644;
// metaPresence bits: ctime, mtime, hash and piece count from the record.
constexpr uint32_t kMetaCTime = 0x1;
constexpr uint32_t kMetaMTime = 0x2;
constexpr uint32_t kMetaHash = 0x4;

// The largest piece the folder makes: torrent_max_piece_size, raised to the
// minimum when smaller.
uint64_t MaxPieceSize(const ShareContext& share) {
  const int32_t maximum = share.GetIntSetting(TransferSettings::kTorrentMaxPieceSize);
  const int32_t minimum = share.GetIntSetting(TransferSettings::kTorrentMinPieceSize);
  return static_cast<uint64_t>(maximum > minimum ? maximum : minimum);
}

// The share root's POSIX ACL without set-user-id, set-group-id and sticky
// bits: a peer's root ACL must not change who may delete or run what in the
// whole folder. Null for an ACL of another kind.
std::unique_ptr<FSAclBase> WithoutSpecialModeBits(const FSAclBase& acl) {
  const auto* posix = dynamic_cast<const FSAclPosix*>(&acl);
  if (posix == nullptr) return nullptr;
  return std::make_unique<FSAclPosix>(posix->GetUid(), posix->GetGid(), posix->GetPerm() & 0777,
                                      posix->GetUserName(), posix->GetGroupName());
}

}  // namespace

AclMap SyncFileEntry::GetAclMap(const std::vector<uint32_t>& ids, const ShareContext& share) {
  AclMap map;
  for (uint32_t id : ids) {
    const FSAclBase* acl = share.acls != nullptr ? share.acls->GetAcl(id) : nullptr;
    if (acl != nullptr) map.emplace(acl->GetType(), acl->Clone());
  }
  return map;
}

FileEntryFSError SyncFileEntry::ApplyFileInfo(const SyncFileInfo& info, const ShareContext& share,
                                              bool mark) {
  if (GetType() == kTypeStream) return {};
  const std::optional<FSMetaImplBase::Attributes> meta = info.GetFSMeta().GetAttributes(share);
  const bool hasRecord = meta.has_value();
  const FSMetaImplBase::Attributes record = meta.value_or(FSMetaImplBase::Attributes());
  const bool settableTimes = share.BridgeSupportsSetFileTimes();
  FileEntryExtraBuilder builder;
  uint32_t presence = 0;

  // Times, and where the storage cannot set them, the record's in their place.
  uint32_t remoteMTime = kNoTime;
  uint32_t remoteCTime = kNoTime;
  const uint32_t fileMTime = ClampToUInt32(info.GetMTime());
  const uint32_t fileCTime =
      info.GetCreationTime() >= 0 ? ClampToUInt32(info.GetCreationTime()) : kNoTime;
  mtime_ = fileMTime;
  ctime_ = fileCTime;
  SetWriteTimes(settableTimes ? 2 : 1);
  if (IsFolder()) {
    perm_ = kPermExecutable;
  } else if (hasRecord) {
    perm_ = record.IsExecutable() ? kPermExecutable : kPermPlain;
  } else {
    const bool fileLike = GetType() == kTypeFile || GetType() == kTypeEmpty;
    perm_ = fileLike && info.IsExecutable() ? kPermExecutable : kPermPlain;
  }
  if (hasRecord && !settableTimes) {
    if (record.mtime != FSMetaImplBase::kNoTime) {
      mtime_ = record.mtime;
      SetWriteTimes(2);
      presence |= kMetaMTime;
      remoteMTime = fileMTime;
    }
    if (record.ctime != FSMetaImplBase::kNoTime) {
      ctime_ = record.ctime;
      presence |= kMetaCTime;
      remoteCTime = fileCTime;
    }
  }
  // "None" is written only over a stored time; an absent part stays absent.
  if (remoteMTime != kNoTime || Extra().Has(ExtraPart::RemoteMTime)) {
    builder.SetUInt32(ExtraPart::RemoteMTime, remoteMTime);
  }
  if (remoteCTime != kNoTime || Extra().Has(ExtraPart::RemoteCTime)) {
    builder.SetUInt32(ExtraPart::RemoteCTime, remoteCTime);
  }

  // The record's hash stands for the content only when its piece count fits.
  if (hasRecord && GetType() == kTypeFile && !record.hash.empty() && IsHashEmpty()) {
    if (FullFileIndexer::IsValidPieceCount(size_, record.pieceCount, MaxPieceSize(share))) {
      builder.SetBytes(ExtraPart::Hash, record.hash);
      totalPieces_ = record.pieceCount;
      havePieces_ = record.pieceCount;
      presence |= kMetaHash;
    } else {
      const std::string hash = UpperHex(record.hash.data(), record.hash.size());
      LogDebug(LogCategory::kFiles,
               "FC[%R]: ignore file \"%s\" hash %S from fs meta due to invalid pieces count",
               &share.logTag, info.GetPath().c_str(), hash.c_str());
    }
  }
  if (mark) bits_ |= presence << kMetaPresenceShift;

  uint8_t fileId[SyncFileId::kSize];
  if (share.keepsFileIds) {
    info.GetFileId().ToBytes(fileId);
    builder.SetBytes(ExtraPart::FileId, fileId, sizeof(fileId));
  }
  if (GetType() == kTypeSymlink) builder.SetText(ExtraPart::LinkTarget, info.GetLinkTarget());
  if (share.BridgeSupportsETags() && share.IsETagsEnabled() && !info.GetEtag().empty()) {
    builder.SetText(ExtraPart::ETag, info.GetEtag());
  }

  if (IsInTree()) {
    InvalidateTreeHash();
  } else {
    flags_[2] |= kNeedToRecalcTreeHash | kNeedToRecalcPiecesHash;
  }
  SetFlag(3, kFolderExists, info.GetObjectKind() == 1);
  SetModified(true);

  // ACLs: the file's own, or none.
  FileEntryFSError result;
  std::vector<uint32_t> aclIds;
  if (info.Exists() && share.IsAnyAclModeEnabled()) {
    const AclMap acls = FSAcl::LoadForPath(info, share, false);
    for (const auto& [kind, acl] : acls) {
      if (acl == nullptr || acl->IsValid(share)) continue;
      const std::string text = FSAcl::ToJson(*acl);
      LogMessage(LogCategory::kFiles, "FC[%R]: Invalid acl of type %d on file \"%s\": %s",
                 &share.logTag, static_cast<int>(kind), info.GetPath().c_str(), text.c_str());
      ErrorInfo error;
      error.message = "Failed to parse acls: " + text;
      error.system_error = EINVAL;
      result = MakeFSError(4, share, error);
      break;
    }
    if (result.kind == 0) aclIds = AclIdsFromMap(acls, share);
  }
  if (aclIds.empty()) {
    builder.Remove(ExtraPart::AclIds);
  } else {
    builder.SetBytes(ExtraPart::AclIds, aclIds.data(), aclIds.size() * sizeof(uint32_t));
  }
  builder.Apply(*this);
  return result;
}

FileEntryFSError SyncFileEntry::ApplyAcls(const SyncHandle* handle, const std::string& path,
                                          const ShareContext& share, bool* applied) const {
  if (!Extra().Has(ExtraPart::AclIds)) return {};
  const AclMap acls = GetAclMap(GetAclIds(), share);
  const uint32_t mode = share.GetPosixAclMode();
  // A link named "root_acl_entry" carries the folder root's own ACLs.
  const uint32_t type = IsRootAclEntry() ? uint32_t{kTypeFolder} : GetType();
  for (const auto& [kind, acl] : acls) {
    if (acl == nullptr || !acl->CanApply(mode)) continue;
    std::unique_ptr<FSAclBase> plain = IsRootAclEntry() ? WithoutSpecialModeBits(*acl) : nullptr;
    const FSAclBase& written = plain != nullptr ? *plain : *acl;
    const bool done = handle != nullptr ? written.ApplyToHandle(*handle, mode)
                                        : written.ApplyToPath(path, type, mode);
    if (!done) {
      const int error = errno;
      const std::string text = FSAcl::ToJson(*acl);
      const std::string& target = handle != nullptr ? handle->GetPath() : path;
      LogMessage(LogCategory::kFiles,
                 "FC[%R]: SyncFileEntry: Failed to apply acl (%s) to file \"%s\" - %d",
                 &share.logTag, text.c_str(), target.c_str(), error);
      return MakeFSError(3, share, ErrorInfo::FromSystemError(error));
    }
    if (applied != nullptr) *applied = true;
  }
  return {};
}

bool SyncFileEntry::AclsChanged(const SyncFileInfo& info, const ShareContext& share) const {
  if (!share.IsFSAclSyncEnabled()) return false;
  const AclMap current = FSAcl::LoadForPath(info, share, false);
  if (!Extra().Has(ExtraPart::AclIds)) return !current.empty();
  const int32_t versionAclId = GetPVInfo().aclId;
  const AclMap recorded = versionAclId >= 0
                              ? MakeAclMapForId(static_cast<uint32_t>(versionAclId), share)
                              : GetAclMap(GetAclIds(), share);
  const uint32_t mode = share.GetPosixAclMode();
  if (AclMapsAgree(recorded, current, mode)) return false;
  const PathFmt path = GetFullPathFmt();
  const std::string recordedText = FSAcl::DumpMap(recorded);
  const std::string currentText = FSAcl::DumpMap(current);
  LogDebug(LogCategory::kFiles, "FC[%R]: %O cached  acls: %s", &share.logTag,
           static_cast<const StringSerializable*>(&path), recordedText.c_str());
  LogDebug(LogCategory::kFiles, "FC[%R]: %O current acls: %s", &share.logTag,
           static_cast<const StringSerializable*>(&path), currentText.c_str());
  return true;
}
