/*
 * Turns an entry into the bytes its archived version is filed under, and event ids into 8-byte
 * keys and back; when no case applies the key stays empty, which AddFile refuses.
 */
#include "fs/SyncTrashFolderKey.h"

#include <cstring>

#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"

SyncTrashFolderKey::SyncTrashFolderKey(const SyncFileEntry& entry, const ShareContext& share) {
  if (entry.ExistsOnDisk(false)) {
    bytes_ = entry.GetHashVector();
    if (!bytes_.empty() || !entry.IsRenamedByMe(share)) return;
    const auto [owner, otime] = entry.GetRenameInfo();
    // An owner of 0 counts as this agent only when its own key is 0 too; otherwise the entry's own
    // event id is used.
    const bool ownRename = (owner != 0 && owner == share.agentKey) ||
                           (owner == 0 && otime != 0 && share.agentKey == 0);
    bytes_ = FromOtime(ownRename ? otime : entry.GetOTime()).bytes_;
    return;
  }
  const PVInfo version = entry.GetPVInfo();
  if (version.type == 0) return;
  if (!version.GetHash().empty()) {
    bytes_ = version.GetHash();
  } else if (version.ot != 0) {
    bytes_ = FromOtime(version.ot).bytes_;
  }
}

SyncTrashFolderKey SyncTrashFolderKey::FromOtime(uint64_t otime) {
  return SyncTrashFolderKey(ByteVector(&otime, sizeof(otime)));
}

uint64_t SyncTrashFolderKey::GetOtime() const {
  uint64_t otime = 0;
  if (bytes_.size() == sizeof(otime)) std::memcpy(&otime, bytes_.data(), sizeof(otime));
  return otime;
}
