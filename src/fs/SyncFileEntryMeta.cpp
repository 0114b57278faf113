// What an entry hands its storage, its peers and the folder database: the
// metadata record, ACL ids, subtree change times, version keys, the torrent
// login hash, and whether a file on disk is the entry's version.

#include <cstring>

#include "core/FolderKey.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMetaImplBase.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FSAclStorage.h"
#include "logging/Log.h"
#include "util/CompactTime.h"

// Derives from an entry the values others need to store, compare or identify it. The metadata
// record starts from one full set of fields, which the stub form cuts down and the bridge turns
// into an FSMeta, optionally with another hash put in. The rest covers merging ACL ids, carrying a
// change time up to the parents, building a version key, hashing the torrent login, and comparing
// the entry with a file found on disk through PVInfo.
FSMetaFields SyncFileEntry::GetFSMetaFields(const ShareContext& share) const {
  FSMetaFields fields;
  const std::vector<uint32_t> ids = GetAclIds();
  // Octal 0100 is the owner's execute bit: permissions 0755 pass true, 0644 false.
  fields.mode = FSMetaImplBase::ModeFromAcl(share, GetType(), (perm_ & 0100) != 0, ids);
  fields.ctime = ctime_;
  if (!IsFolder()) fields.mtime = mtime_;
  fields.pieceCount = totalPieces_;
  fields.hash = GetHashVector();
  // ACLs the file system carries itself stay out of the record.
  for (uint32_t id : ids) {
    const FSAclBase* acl = share.acls != nullptr ? share.acls->GetAcl(id) : nullptr;
    if (acl != nullptr && !acl->CanApply(share.GetPosixAclMode())) fields.aclIds.push_back(id);
  }
  return fields;
}

FSMetaFields SyncFileEntry::GetStubFSMetaFields(const ShareContext& share) const {
  // A stub is marked by an otime of all ones; calling this for any other entry is fatal.
  if (otime_ != UINT64_MAX) ASSERT_FATAL();
  const FSMetaFields all = GetFSMetaFields(share);
  FSMetaFields fields;
  fields.mode = all.mode;
  fields.aclIds = all.aclIds;
  // The presence bits choose what the stub reveals: 1 for ctime, 2 for mtime, 4 for piece count
  // and hash together. A value of 5 gives ctime, pieces and hash, and leaves mtime at its default.
  // Mode and ACL ids are filled in regardless.
  const uint32_t presence = GetMetaPresence();
  if ((presence & 0x1) != 0) fields.ctime = all.ctime;
  if ((presence & 0x2) != 0) fields.mtime = all.mtime;
  if ((presence & 0x4) != 0) {
    fields.pieceCount = all.pieceCount;
    fields.hash = all.hash;
  }
  return fields;
}

FSMeta SyncFileEntry::GetFSMeta(const ShareContext& share) const {
  // Streams get an empty record, and so does any entry when the share has no bridge.
  if (GetType() == kTypeStream || share.bridge == nullptr) return FSMeta();
  return share.bridge->CreateFSMetaForEntry(GetFSMetaFields(share), share);
}

FSMeta SyncFileEntry::GetFSMeta(const ShareContext& share, const ByteVector& hash) const {
  if (GetType() == kTypeStream || share.bridge == nullptr) return FSMeta();
  FSMetaFields fields = GetFSMetaFields(share);
  fields.hash = hash;
  return share.bridge->CreateFSMetaForEntry(fields, share);
}

void SyncFileEntry::UpdateAclIds(const AclMap& map, const ShareContext& share, bool replace) {
  std::vector<uint32_t> ids = GetAclIds();
  MergeAclMap(ids, map, replace, share);
  SetAclIds(ids);
}

void SyncFileEntry::RaiseSubtreeChangeTime(const ShareContext& share, int64_t t) {
  if (!IsOwnedByMe(share)) return;
  const uint32_t value = ClampToUInt32(t);
  // Compared as stored words, so that a stored 0xFFFFFFFF counts as latest.
  auto stored = [](const SyncFileEntry& entry) {
    return static_cast<uint32_t>(entry.GetSubtreeChangeTime());
  };
  if (IsFolder()) {
    // Stopping here assumes the parents already hold at least this time, which holds as long as
    // times are raised only along the whole chain.
    if (stored(*this) >= value) return;
    SetSubtreeChangeTime(value);
  }
  for (SyncFileEntry* entry = GetParentRaw(); entry != nullptr; entry = entry->GetParentRaw()) {
    // With value 100, a parent at 80 is raised and a grandparent at 120 ends the walk.
    if (stored(*entry) >= value) return;
    if (entry->IsFolder()) entry->SetSubtreeChangeTime(value);
  }
}

ByteVector SyncFileEntry::GetVersionKey() const {
  const auto [signature, signatureLength] = Extra().GetView(ExtraPart::Signature);
  // A signature identifies the version by itself; the key below is for unsigned entries.
  if (signature != nullptr) return ByteVector(signature, signatureLength);
  // Eight bytes of otime, then owner, time, mtime and piece count at four bytes each, which makes
  // 24.
  uint8_t key[24];
  const uint32_t words[4] = {owner_, time_, mtime_, totalPieces_};
  // Little-endian, as this platform stores them.
  std::memcpy(key, &otime_, 8);
  std::memcpy(key + 8, words, 16);
  return ByteVector(key, sizeof(key));
}

std::pair<const uint8_t*, size_t> SyncFileEntry::GetHashOrZero() const {
  static constexpr uint8_t kZeros[20] = {};
  const auto hash = GetHash();
  // An entry without a hash gets 20 zero bytes from static storage, so the pointer is not null.
  if (hash.second != 0) return hash;
  return {kZeros, sizeof(kZeros)};
}

ByteVector SyncFileEntry::GetTorrentLoginHash(const ShareContext& share) const {
  if (share.key == nullptr) {
    ASSERT_FAILED();
    return ByteVector();
  }
  const std::unique_ptr<BaseHash> hasher = share.GetHashProvider().CreateTreeHash();
  hasher->Update(share.key->GetShareId());
  const PathVector path = GetFullPathVector();
  if (!IsInTree() && path.IsEmpty()) ASSERT_FAILED();
  static constexpr char kZero = 0;
  for (size_t i = 0; i < path.Size(); ++i) {
    // The zero byte keeps path boundaries apart: "ab","c" and "a","bc" would otherwise feed the
    // same bytes.
    if (i != 0) hasher->Update(&kZero, 1);
    hasher->Update(path[i].data(), path[i].size());
  }
  const char typeByte = static_cast<char>(GetType());
  // A non-empty file adds only its hash; other entries add the type byte, and a symlink its target
  // before that.
  if (IsNonEmptyFile()) {
    const auto [hash, length] = GetHashOrZero();
    hasher->Update(hash, length);
  } else {
    if (GetType() == kTypeSymlink) {
      const std::string_view target = GetLinkTarget();
      hasher->Update(target.data(), target.size());
    }
    hasher->Update(&typeByte, 1);
  }
  ByteVector digest;
  std::vector<unsigned char> out(hasher->GetDigestSize());
  // If the hash fails, the digest stays empty.
  if (hasher->Final(out.data(), out.size())) digest = ByteVector(out.data(), out.size());
  return digest;
}

bool SyncFileEntry::IsSameAsFileInfo(const SyncFileInfo& info, const ShareContext& share,
                                     bool lenient) const {
  return PVInfo::FromEntry(*this, share, false)
      .IsSame(PVInfo::FromFileInfo(info, share), share, lenient);
}
