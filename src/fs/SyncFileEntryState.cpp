// The rules that read an entry's state: effective state, presence on disk,
// selection, pieces, file-system error records and the local state a job's
// copy brings back.

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PiecesStorage.h"

namespace {

struct FSErrorKindText {
  uint32_t kind;
  const char* name;
};

constexpr FSErrorKindText kFSErrorKindNames[] = {
    {0, "ERROR_NONE"},
    {1, "ERROR_LOCK_BUSY"},
    {2, "ERROR_LOCK_PERMISSIONS"},
    {3, "ERROR_WRITE_ACL"},
    {4, "ERROR_READ_ACL"},
    {5, "ERROR_SET_MODIFICATION_TIME"},
    {6, "ERROR_INVALID_FILENAME"},
    {7, "ERROR_CONFLICT_FILENAME"},
    {8, "ERROR_FILENAME_TOO_LONG"},
    {9, "ERROR_UNSUPPORT_SYMLINK"},
    {10, "ERROR_INVALID_MTIME"},
    {11, "ERROR_FIND_OWNER_GROUP_ACL"},
    {12, "ERROR_CANT_LIST_FOLDER"},
    {13, "ERROR_WRITE_FILE"},
    {14, "ERROR_READ_FILE"},
    {15, "ERROR_PLACEHOLDER"},
    {16, "ERROR_MOVE_FILE_TO_ARCHIVE"},
    {17, "ERROR_CANT_DELETE_ARCHIVE_FILE"},
    {18, "ERROR_CANT_MOVE_SUFFIX"},
    {19, "ERROR_CREATE_FILE"},
    {20, "ERROR_INVALID_SYMLINK"},
    {21, "ERROR_CANT_WRITE_FS_META"},
    {22, "ERROR_FILE_UPDATE_COLLISION"},
    {23, "ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE"},
    {0x80000001, "ERROR_DEHYDRATE_POSTPONED"},
    {0x80000002, "ERROR_EXCESSIVE_FUTURE_MODIFY_TIME"},
    {0x80000003, "ERROR_MOVE_FILE_IN_PLACE"},
};

constexpr const char* kUnknownFSErrorName = "Unknown error type";

const char* FindFSErrorKindName(uint32_t kind) {
  for (const FSErrorKindText& entry : kFSErrorKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return nullptr;
}

}  // namespace

const char* SyncFileEntry::FSErrorKindName(uint32_t kind) {
  const char* name = FindFSErrorKindName(kind);
  return name != nullptr ? name : kUnknownFSErrorName;
}

uint32_t SyncFileEntry::GetEffectiveState(bool parentRule) const {
  const uint32_t state = GetState();
  if (state == kStateInvalid || state == kStateDeleted) return state;
  const SyncFileEntry* parent = GetParent();
  if (!parentRule || parent == nullptr) return state;
  if (GetType() != kTypeStream && !parent->IsFolder()) return kStateDeleted;
  return parent->GetEffectiveState(true);
}

bool SyncFileEntry::ExistsOnDisk(bool parentRule) const {
  if (!IsCreated(parentRule)) return false;
  if (HasFlag(0, kIgnored) || HasFlag(0, kPendingDiskOperation)) return false;
  if (IsNonEmptyFile()) return totalPieces_ != 0 && totalPieces_ == havePieces_;
  if (!IsSelectedForDownload()) return false;
  return HasFlag(1, kExists);
}

void SyncFileEntry::SetSelectedForDownload(bool value) {
  if (IsSelectedForDownload() == value) return;
  SetModified(true);
  SetFlag(0, kSelectedForDownload, value);
  MarkPiecesHashStale();
}

void SyncFileEntry::SetHavePieces(uint32_t count) {
  MarkPiecesHashStale();
  havePieces_ = count;
  if (count == totalPieces_) SetExtraTime(-1);
  SyncFileEntry* parent = GetParentRaw();
  if (parent != nullptr && count != 0) parent->SetChildrenHavePieces(true);
}

std::vector<std::string> SyncFileEntry::GetFSErrorNames() const {
  std::vector<std::string> names;
  for (const FileEntryFSError& record : GetFSErrorsVector()) {
    // A kind without a name in the table gives the empty name.
    const char* name = FindFSErrorKindName(record.kind);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

void SyncFileEntry::CopyLocalState(const SyncFileEntry& source, const ShareContext& share) {
  FileEntryExtraBuilder builder;
  for (uint32_t part :
       {ExtraPart::PvHeader, ExtraPart::PvHash, ExtraPart::PvETag, ExtraPart::PvAclId,
        ExtraPart::PvFSMeta, ExtraPart::FileId, ExtraPart::RemoteMTime, ExtraPart::RemoteCTime,
        ExtraPart::FSErrors, ExtraPart::PvOTime}) {
    builder.Load(source, part);
  }
  if (source.IsNonEmptyFile() && share.pieces != nullptr && inode_ != 0) {
    ByteVector bitfield;
    if (source.inode_ != 0) bitfield = share.pieces->GetPieces(source);
    if (bitfield.empty()) {
      share.pieces->RemovePieces(*this);
    } else {
      share.pieces->SetPieces(*this, bitfield);
    }
  }
  if (HasNameOnDisk() != source.HasNameOnDisk() ||
      (HasNameOnDisk() && GetNameOnDiskView() != source.GetNameOnDiskView())) {
    builder.Load(source, ExtraPart::NameOnDisk);
  }

  if (IsSelectedForDownload() != source.IsSelectedForDownload()) {
    SetFlag(0, kSelectedForDownload, source.IsSelectedForDownload());
    SetModified(true);
    if (!NeedsPiecesHashRecalc()) SetNeedsPiecesHashRecalc(true);
  }
  const uint32_t have = source.IsNonEmptyFile() ? source.havePieces_ : 0;
  if (have != havePieces_) SetHavePieces(have);
  if (HasFlag(2, kSystemPlaceholder) != source.HasFlag(2, kSystemPlaceholder)) {
    SetFlag(2, kSystemPlaceholder, source.HasFlag(2, kSystemPlaceholder));
    SetModified(true);
  }
  if (HasFlag(1, kWaitingFullIndexFromRemote) != source.HasFlag(1, kWaitingFullIndexFromRemote)) {
    SetFlag(1, kWaitingFullIndexFromRemote, source.HasFlag(1, kWaitingFullIndexFromRemote));
    InvalidateTreeHash();
  }
  static constexpr uint8_t kTaken[4] = {
      kInvalidated | kAlwaysSelectedForDownload | kIgnored | kPendingDiskOperation | kForceUpdate,
      kAlwaysSelectedSelf | kStreamInFile | kHasRemoteCopy | kExists,
      kSystemPlaceholderPopulated,
      kFolderExists,
  };
  for (size_t i = 0; i < 4; ++i)
    flags_[i] = (flags_[i] & ~kTaken[i]) | (source.flags_[i] & kTaken[i]);
  builder.Apply(*this);
}
