// The digest of an entry's shared state (its own part of the tree hash, and
// what the folder key signs in hashing mode 2) and the order of versions.

#include <algorithm>
#include <cstring>
#include <map>

#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "crypto/BaseHash.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/FSAclStorage.h"
#include "logging/Log.h"
#include "util/Bencoding.h"

namespace {

void AppendUInt32(ByteVector& out, uint32_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

void AppendUInt64(ByteVector& out, uint64_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 8);
}

void AppendBytes(ByteVector& out, const uint8_t* data, size_t length) {
  if (length != 0) out.insert(out.end(), data, data + length);
}

// Presence bits 8 to 14 that travel with part 30: the first word of its payload.
uint32_t KeptPresenceBits(const FileEntryExtra& extra) {
  const auto [tail, tailLength] = extra.GetView(ExtraPart::NetExtraTail);
  if (tail == nullptr || tailLength < 4) return 0;
  uint32_t word;
  std::memcpy(&word, tail, 4);
  return word & 0x7F00;
}

// The bytes of part 30 after its first word.
std::pair<const uint8_t*, size_t> ExtraTailBytes(const FileEntryExtra& extra) {
  const auto [tail, tailLength] = extra.GetView(ExtraPart::NetExtraTail);
  if (tail == nullptr || tailLength < 4) return {nullptr, 0};
  return {tail + 4, tailLength - 4};
}

}  // namespace

void SyncFileEntry::SerializeForSigning(ByteVector& out, const ShareContext& share) const {
  out.clear();
  out.reserve(1024);
  const FileEntryExtra extra = Extra();
  const auto [tail, tailLength] = ExtraTailBytes(extra);
  size_t extraSize = tailLength;
  for (FileEntryExtra::Iterator part(*this); part.Valid(); part.Next()) {
    const uint32_t n = part.Part();
    if (n == ExtraPart::Hash || n == ExtraPart::LinkTarget || n == ExtraPart::ETag ||
        n == ExtraPart::RenameInfo) {
      extraSize += part.Size();
    }
  }
  const uint32_t mainSize = (bits_ & kMainPartSizeMask) >> kMainPartSizeShift;
  AppendUInt32(out, (mainSize & 0x3FF) | static_cast<uint32_t>(extraSize << 10));
  AppendUInt32(out, time_);
  AppendUInt32(out, perm_);
  AppendUInt32(out, totalPieces_);
  AppendUInt32(out, 0);
  AppendUInt64(out, size_);
  AppendUInt64(out, otime_);
  AppendUInt32(out, mtime_);
  AppendUInt32(out, ctime_);
  AppendUInt32(out, bits_ & ~kFormatVersionMask);
  AppendUInt32(out, (extraMask_ & 0xF8) | KeptPresenceBits(extra));
  if (mainSize > 56) {
    const auto [kept, keptLength] = extra.GetView(ExtraPart::NetMainTail);
    AppendBytes(out, kept, keptLength);
  }
  for (FileEntryExtra::Iterator part(*this); part.Valid(); part.Next()) {
    const uint32_t n = part.Part();
    if (n == ExtraPart::Hash || n == ExtraPart::LinkTarget || n == ExtraPart::ETag ||
        n == ExtraPart::RenameInfo) {
      AppendBytes(out, part.Start(), part.Size());
    }
  }
  AppendBytes(out, tail, tailLength);
  const std::string path = GetPath('/');
  AppendBytes(out, reinterpret_cast<const uint8_t*>(path.data()), path.size());
  const PeerID* owner = GetOwnerPeerID(share);
  const PeerID none;
  AppendBytes(out, (owner != nullptr ? *owner : none).data(), PeerID::kSize);

  const std::vector<uint32_t> aclIds = GetAclIds();
  if (aclIds.size() == 1) {
    const ByteVector bytes = share.acls->GetAclBytes(aclIds[0]);
    AppendBytes(out, bytes.data(), bytes.size());
  } else if (aclIds.size() > 1) {
    // Places for kinds 0 and 1 only; an ACL of another kind is not signed.
    for (int32_t kind : {0, 1}) {
      for (uint32_t id : aclIds) {
        const FSAclBase* acl = share.acls->GetAcl(id);
        if (acl == nullptr || acl->GetKind() != kind) continue;
        const ByteVector bytes = share.acls->GetAclBytes(id);
        AppendBytes(out, bytes.data(), bytes.size());
        break;
      }
    }
  }
}

ByteVector SyncFileEntry::ComputeDigest(const ShareContext& share) const {
  std::unique_ptr<BaseHash> hasher = share.GetHashProvider().CreateTreeHash();
  // One buffer per thread: the tree hash digests many entries in a row.
  thread_local ByteVector bytes;
  if (share.GetHashingMode() == 1) {
    BencEntity main(BENC_DICT);
    WriteMainDict(main, share);
    bytes.clear();
    Bencoding::SerializeTo(bytes, main);
  } else {
    SerializeForSigning(bytes, share);
  }
  hasher->Update(bytes);
  ByteVector digest;
  digest.resize(hasher->GetDigestSize());
  if (!hasher->Final(digest.data(), digest.size())) digest.clear();
  return digest;
}

void SyncFileEntry::UpdateStoredDigest(const ShareContext& share) {
  if (!NeedsTreeHashRecalc()) return;
  SetOwnTreeHash(ComputeDigest(share));
}

ByteVector SyncFileEntry::GetDigest(const ShareContext& share) const {
  if (NeedsTreeHashRecalc()) return ComputeDigest(share);
  const auto [data, length] = Extra().GetView(ExtraPart::TreeHash);
  return ByteVector(data, length);
}

namespace {

// Times settable by the receiver: write-times 2, or 0 without an entity tag.
bool HasSettableTimes(const SyncFileEntry& entry) {
  const uint32_t writeTimes = entry.GetWriteTimes();
  return writeTimes == 2 || (writeTimes == 0 && !entry.HasETag());
}

bool DigestIsGreater(const ByteVector& a, const ByteVector& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

bool SyncFileEntry::IsNewerThan(const SyncFileEntry& other, const ShareContext& share,
                                bool eventIdsFirst) const {
  const int64_t time = GetTime();
  const int64_t otherTime = other.GetTime();
  const bool bothOTimes = otime_ != 0 && other.otime_ != 0;
  if (owner_ == other.owner_) {
    if (eventIdsFirst && bothOTimes) return otime_ > other.otime_;
    if (time != otherTime) return time > otherTime;
    if (!eventIdsFirst && bothOTimes) return otime_ > other.otime_;
  } else {
    const bool settable = HasSettableTimes(*this);
    if (settable != HasSettableTimes(other) && IsCreated(true) == other.IsCreated(true) &&
        (GetType() == kTypeFile) == (other.GetType() == kTypeFile) && size_ == other.size_ &&
        IsHashEmpty() && other.IsHashEmpty()) {
      return settable;
    }
    if (time != otherTime) return time > otherTime;
    const size_t hashLength = GetHash().second;
    const size_t otherHashLength = other.GetHash().second;
    if (hashLength != otherHashLength) return hashLength > otherHashLength;
  }
  return DigestIsGreater(GetDigest(share), other.GetDigest(share));
}
