// The digest of an entry's shared state, its own part of the tree hash, and
// the order of versions.

#include <algorithm>
#include <memory>

#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/Bencoding.h"

// Turns an entry into bytes, hashes them, and ranks two versions of a file by the result. Hashing
// mode 1 feeds the hash the bencoded main dictionary, any other mode the packed signing form. The
// digest is either read from the entry's TreeHash part or, while that needs recalculating,
// computed afresh; only the update method stores it. Version order uses the digest last, when
// times and the other rules leave a tie.
void SyncFileEntry::SerializeSignedMessage(ByteVector& out, const ShareContext& share,
                                           int32_t mode) const {
  if (mode != 1) {
    SerializeForSigning(out, share);
    return;
  }
  BencEntity main(BENC_DICT);
  WriteMainDict(main, share);
  out.clear();
  Bencoding::SerializeTo(out, main);
}

ByteVector SyncFileEntry::ComputeDigest(const ShareContext& share) const {
  std::unique_ptr<BaseHash> hasher = share.GetHashProvider().CreateTreeHash();
  // One buffer per thread: the tree hash digests many entries in a row.
  thread_local ByteVector bytes;
  // Bytes left by the previous entry do no harm: both forms clear the buffer before they write.
  SerializeSignedMessage(bytes, share, share.GetHashingMode());
  hasher->Update(bytes);
  ByteVector digest;
  digest.resize(hasher->GetDigestSize());
  // A failed hash gives an empty digest, which ranks below any non-empty one in DigestIsGreater.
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
  // The swapped arguments turn "less" into "greater", so equal digests give false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

bool SyncFileEntry::IsNewerThan(const SyncFileEntry& other, const ShareContext& share,
                                bool eventIdsFirst) const {
  const int64_t time = GetTime();
  const int64_t otherTime = other.GetTime();
  const bool bothOTimes = otime_ != 0 && other.otime_ != 0;
  if (owner_ == other.owner_) {
    // With times 100 against 90 and otimes 5 against 7, eventIdsFirst makes this entry the older
    // one; without it the time decides and it is the newer.
    if (eventIdsFirst && bothOTimes) return otime_ > other.otime_;
    if (time != otherTime) return time > otherTime;
    if (!eventIdsFirst && bothOTimes) return otime_ > other.otime_;
  } else {
    const bool settable = HasSettableTimes(*this);
    // Applies when just one side has settable times and the two otherwise agree in existence, file
    // type, size and empty hashes; the settable side then wins whatever the times say.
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
