/*
 * Builds, encodes, decodes and compares the record that says which version of a file a login is
 * about. One constructor makes it from an entry, picking the kind by the peer's version, and
 * Serialize puts it into a dictionary; the other constructor reads a received dictionary back into
 * the same variant. The receiver's own record then goes on the left of operator==, which is not
 * symmetric for stamps. ToBytes and FromBytes share one fixed layout and have to change together.
 */
#include "torrent/TorrentLoginRequisites.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fs/SyncFileEntry.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/LittleEndian.h"
#include "util/string/HexText.h"

namespace {

// GetInfoHash returns a reference, so the kinds without a hash need an empty vector that outlives
// the call.
const ByteVector& LoginEmptyBytes() {
  static const ByteVector empty;
  return empty;
}

}  // namespace

// The fields start at offsets 0, 4, 8, 12, 16 and 24 and fill the 32 bytes without gaps. An mtime
// of 0x01020304 becomes 04 03 02 01 at bytes 4 to 7.
std::array<uint8_t, TorrentLoginRequisites::EntryStamp::kSize>
TorrentLoginRequisites::EntryStamp::ToBytes() const {
  std::array<uint8_t, kSize> bytes{};
  StoreLittleEndian32(bytes.data(), time);
  StoreLittleEndian32(bytes.data() + 4, mtime);
  std::memcpy(bytes.data() + 8, ownerTag.data(), ownerTag.size());
  StoreLittleEndian32(bytes.data() + 12, flags);
  StoreLittleEndian64(bytes.data() + 16, size);
  StoreLittleEndian64(bytes.data() + 24, event);
  return bytes;
}

// Reads kSize bytes with no length check of its own; the caller compares the size first.
TorrentLoginRequisites::EntryStamp TorrentLoginRequisites::EntryStamp::FromBytes(
    const uint8_t* bytes) {
  EntryStamp stamp;
  stamp.time = LoadLittleEndian32(bytes);
  stamp.mtime = LoadLittleEndian32(bytes + 4);
  std::memcpy(stamp.ownerTag.data(), bytes + 8, stamp.ownerTag.size());
  stamp.flags = LoadLittleEndian32(bytes + 12);
  stamp.size = LoadLittleEndian64(bytes + 16);
  stamp.event = LoadLittleEndian64(bytes + 24);
  return stamp;
}

// Both -1 and 4294967296 give 4294967295; a plain cast would turn the second into 0.
uint32_t TorrentLoginRequisites::EntryStamp::SaturatedTime(int64_t seconds) {
  if (seconds < 0 || seconds > int64_t{UINT32_MAX}) return UINT32_MAX;
  return static_cast<uint32_t>(seconds);
}

// 5 pieces give 11 with a hash and 10 without.
uint32_t TorrentLoginRequisites::EntryStamp::Flags(uint64_t pieces, bool hasHash) {
  return static_cast<uint32_t>(pieces << 1) | (hasHash ? kHasHash : 0);
}

TorrentLoginRequisites::TorrentLoginRequisites(const SyncFileEntry& entry, uint32_t peerVersion,
                                               const ShareContext& share) {
  const PeerID* ownerId = entry.GetOwnerPeerID(share);
  const PeerID owner = ownerId != nullptr ? *ownerId : PeerID();
  // The higher bound is tested first because such a version passes the second test too. Both
  // bounds are exclusive: 0x02FFFFFF gets the info hash, 0x03000000 the owner and event,
  // 0x04000000 the stamp.
  if (peerVersion > kEntryStampVersion) {
    EntryStamp stamp;
    stamp.time = EntryStamp::SaturatedTime(entry.GetTime());
    stamp.mtime = EntryStamp::SaturatedTime(entry.GetMTime());
    std::memcpy(stamp.ownerTag.data(), owner.data() + 16, stamp.ownerTag.size());
    stamp.flags = EntryStamp::Flags(entry.GetTotalPieces(), !entry.IsHashEmpty());
    stamp.size = entry.GetSize();
    stamp.event = entry.GetOTime();
    value_ = stamp;
  } else if (peerVersion > kOwnerEventVersion) {
    value_ = OwnerEvent{owner, entry.GetOTime()};
  } else {
    value_ = InfoHash{entry.GetTorrentLoginHash(share)};
  }
}

TorrentLoginRequisites::TorrentLoginRequisites(const BencodedDict& login) {
  if (const BencEntity* hash = login.Find("i"); hash != nullptr && hash->IsString()) {
    const std::string_view bytes = hash->GetStringView();
    value_ = InfoHash{ByteVector(bytes.data(), bytes.size())};
    return;
  }
  // An "i" that is not a string still rules out the other kinds: the record stays kind 0 with no
  // bytes.
  if (login.Find("i") != nullptr) return;
  const BencEntity* owner = login.Find("o");
  if (owner == nullptr) {
    const std::string_view stamp = login.GetStringView("x");
    // A stamp that is missing or of another length also leaves the default, an empty kind 0.
    if (stamp.size() == EntryStamp::kSize) {
      value_ = EntryStamp::FromBytes(reinterpret_cast<const uint8_t*>(stamp.data()));
    }
    return;
  }
  const std::string_view ownerBytes = owner->IsString() ? owner->GetStringView() : "";
  value_ = OwnerEvent{PeerID::FromBytes(ownerBytes.data(), ownerBytes.size()),
                      static_cast<uint64_t>(login.GetInt64("t", 0))};
}

void TorrentLoginRequisites::Serialize(BencodedDict& login) const {
  if (const auto* hash = std::get_if<InfoHash>(&value_)) {
    login.InsertStringView("i", reinterpret_cast<const char*>(hash->bytes.data()),
                           hash->bytes.size());
  } else if (const auto* owner = std::get_if<OwnerEvent>(&value_)) {
    login.InsertStringView("o", reinterpret_cast<const char*>(owner->owner.data()), PeerID::kSize);
    // Bencoded integers are signed here, so an event of 2^63 or more travels as a negative number;
    // the cast on reading restores it.
    login.InsertInt64("t", static_cast<int64_t>(owner->event));
  } else {
    // A local array would be gone before the dictionary is encoded. This writes a member in a
    // const method, so one record must not be serialized from two threads at once.
    stampBytes_ = std::get<EntryStamp>(value_).ToBytes();
    login.InsertStringView("x", reinterpret_cast<const char*>(stampBytes_.data()),
                           stampBytes_.size());
  }
}

std::optional<bool> TorrentLoginRequisites::HasFileHash() const {
  if (const auto* stamp = std::get_if<EntryStamp>(&value_)) {
    return (stamp->flags & EntryStamp::kHasHash) != 0;
  }
  return std::nullopt;
}

const ByteVector& TorrentLoginRequisites::GetInfoHash() const {
  if (const auto* hash = std::get_if<InfoHash>(&value_)) return hash->bytes;
  return LoginEmptyBytes();
}

bool TorrentLoginRequisites::operator==(const TorrentLoginRequisites& received) const {
  // Records of different kinds never match; past this test std::get on the received value cannot
  // throw.
  if (value_.index() != received.value_.index()) return false;
  const auto* own = std::get_if<EntryStamp>(&value_);
  if (own == nullptr) return value_ == received.value_;
  const EntryStamp& peer = std::get<EntryStamp>(received.value_);
  if (own->time != peer.time || own->mtime != peer.mtime || own->ownerTag != peer.ownerTag) {
    return false;
  }
  if ((peer.flags & EntryStamp::kHasHash) != 0) {
    return own->flags == peer.flags && own->size == peer.size && own->event == peer.event;
  }
  // Setting the bit on both sides leaves only the piece counts to compare: own flags 11 against
  // received 10 match. The other way round, own 10 against received 11, fails in the branch above.
  return (own->flags | EntryStamp::kHasHash) == (peer.flags | EntryStamp::kHasHash) &&
         own->size == peer.size;
}

std::string TorrentLoginRequisites::ToString() const {
  char text[96];
  if (const auto* owner = std::get_if<OwnerEvent>(&value_)) {
    std::snprintf(text, sizeof(text), "[%04X:%" PRIu64 "]",
                  static_cast<unsigned>(owner->owner.data()[18] << 8 | owner->owner.data()[19]),
                  owner->event);
    return text;
  }
  if (const auto* stamp = std::get_if<EntryStamp>(&value_)) {
    // The longest text is 67 characters, so it fits the buffer.
    std::snprintf(text, sizeof(text), "[%u:%u:%" PRIu64 ":%" PRIu64 ":%u]", stamp->time,
                  stamp->mtime, stamp->size, stamp->event, stamp->flags & EntryStamp::kHasHash);
    return text;
  }
  const ByteVector& bytes = std::get<InfoHash>(value_).bytes;
  return UpperHex(bytes.data(), bytes.size());
}
