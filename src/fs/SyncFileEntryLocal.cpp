// What the files controller, its jobs and the folder strategies do to an
// entry when they meet its file on disk: the detached entry for a path found
// there, the integrity check of loaded and received entries, local deletion
// and invalidation, and the stop of the file's per-file torrents.

#include <cstring>
#include <string>

#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/Log.h"
#include "torrent/TorrentController.h"

SyncFileEntry::SyncFileEntry(const ShareContext& share, const PathVector& path, uint32_t type)
    : SyncFileEntry(share, path, ByteVector(), 0, 0, type) {}

SyncFileEntry::SyncFileEntry(const ShareContext& share, const PathVector& path,
                             const ByteVector& hash, uint32_t pieces, uint64_t size, uint32_t type)
    : SyncFileEntry() {
  // Set first: the parts reserved below depend on the type and the size.
  time_ = ClampToUInt32(CachedWallClockSeconds());
  SetState(kStateCreated);
  SetType(type);
  size_ = size;
  totalPieces_ = pieces;
  FileEntryExtraBuilder builder;
  if (path.Size() != 0) builder.SetText(ExtraPart::Name, path[path.Size() - 1]);
  if (!hash.empty()) builder.SetBytes(ExtraPart::Hash, hash);
  SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
  descriptor->base = share.rootPath;
  descriptor->path = path;
  ReserveDefaultExtraParts(share, builder);
  builder.Apply(*this);
}

bool SyncFileEntry::CheckIntegrity(const ShareContext& share) const {
  auto fail = [] {
    ASSERT_FAILED();
    return false;
  };
  // A damaged row must not reach the entry rules, which treat an unknown
  // type or state as a broken invariant.
  if (GetState() == kStateInvalid || !IsKnownTypeAndState(GetType(), GetState())) return fail();
  if (!Extra().Has(ExtraPart::Name)) return fail();
  if (share.peerIds == nullptr || share.peerIds->Get(owner_) == nullptr) return fail();
  if (Extra().Has(ExtraPart::AclIds)) {
    if (share.acls == nullptr) return fail();
    for (uint32_t id : GetAclIds()) {
      if (share.acls->GetAcl(id) == nullptr) return fail();
    }
    if (const uint8_t* pvAcl = Extra().Get(ExtraPart::PvAclId)) {
      uint32_t id;
      std::memcpy(&id, pvAcl, sizeof(id));
      if (share.acls->GetAcl(id) == nullptr) return fail();
    }
  }
  if (Extra().Has(ExtraPart::RenameInfo)) {
    const auto [key, otime] = GetRenameInfo();
    if ((key == 0 && otime == 0) || share.peerIds->FindByShortId(key) == nullptr) return fail();
  }
  return true;
}

void SyncFileEntry::MarkDeletedLocally(const ShareContext& share) {
  SetState(kStateDeleted);
  time_ = ClampToUInt32(NextLocalTime(share));
  SetFlag(0, kAlwaysSelectedForDownload, false);
  SetFlag(1, kAlwaysSelectedSelf | kExists, false);
  SetFlag(2, kSystemPlaceholder, false);
  SetFlag(3, kFolderExists | kDehydrated, false);
  owner_ = 0;
  MarkChanged();
  if (Extra().Has(ExtraPart::RemoteMTime)) SetRemoteMTime(-1);
  if (Extra().Has(ExtraPart::RemoteCTime)) SetRemoteCTime(-1);
  if (IsNonEmptyFile()) {
    if (havePieces_ != 0) SetHavePieces(0);
    if (share.pieces != nullptr && inode_ != 0) share.pieces->RemovePieces(*this);
    if (IsInTree()) StopTorrents("file deleted locally");
  }
  if (Extra().Has(ExtraPart::FileId)) EraseFileId();
}

void SyncFileEntry::SetInvalidated(const ShareContext& share, bool value) {
  if (IsInTree() && !IsModified()) {
    SyncFileEntry* parent = GetParentRaw();
    if (parent != nullptr) parent->MarkChildrenModifiedUpwards();
  }
  SetFlag(0, kModified, true);
  SetFlag(0, kInvalidated, value);
  if (value && IsNonEmptyFile()) {
    UpdateHavePieces(0, nullptr, share, true, true);
    if (IsInTree()) StopTorrents("file invalidated");
  }
}

bool SyncFileEntry::StopTorrents(const char* reason) {
  if (!IsInTree()) ASSERT_FATAL();
  if (!IsNonEmptyFile() || !IsTorrentActive()) return false;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return false;
  return manager->GetTorrentController().RemoveTorrentsByPath(GetFullPath(), reason);
}

uint32_t SyncFileEntry::GetTypeOnDisk(bool parentRule) const {
  if (ExistsOnDisk(parentRule)) return GetType();
  if (HasExtraPart19()) return GetPVInfo().type;
  return kTypeUnknown;
}
