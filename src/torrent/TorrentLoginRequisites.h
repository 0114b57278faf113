#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/PeerID.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

class BencodedDict;
class SyncFileEntry;
struct ShareContext;

// Which version of a file a peer wire login is about: the part of the login
// dictionary that the receiver rebuilds from its own entry and compares. One
// of three kinds, chosen by the version of the agent at the other end so
// that older agents get the form they read: the entry's info hash (kind 0),
// its owner and event id (kind 1), or a 32-byte stamp (kind 2). Plain data.
class TorrentLoginRequisites : public StringSerializable {
 public:
  struct InfoHash {
    ByteVector bytes;
    bool operator==(const InfoHash&) const = default;
  };
  struct OwnerEvent {
    PeerID owner;
    uint64_t event = 0;
    bool operator==(const OwnerEvent&) const = default;
  };
  // On the wire ("x") its integers are little-endian, in field order.
  struct EntryStamp {
    static constexpr size_t kSize = 32;
    static constexpr uint32_t kHasHash = 1;

    uint32_t time = 0;
    uint32_t mtime = 0;
    // Bytes 16 to 19 of the owner's PeerID, as they are.
    std::array<uint8_t, 4> ownerTag{};
    // Bit 0 kHasHash, bits 1 to 31 the piece count.
    uint32_t flags = 0;
    uint64_t size = 0;
    uint64_t event = 0;

    std::array<uint8_t, kSize> ToBytes() const;
    static EntryStamp FromBytes(const uint8_t* bytes);
    // Times saturate at 0xFFFFFFFF; the piece count keeps its low 31 bits.
    static uint32_t SaturatedTime(int64_t seconds);
    static uint32_t Flags(uint64_t pieces, bool hasHash);
    // Field by field; the login check is TorrentLoginRequisites::operator==.
    bool operator==(const EntryStamp&) const = default;
  };

  // Peers above these packed versions get kinds 1 and 2.
  static constexpr uint32_t kOwnerEventVersion = 0x02FFFFFF;
  static constexpr uint32_t kEntryStampVersion = 0x03FFFFFF;

  TorrentLoginRequisites() = default;
  explicit TorrentLoginRequisites(ByteVector infoHash) : value_(InfoHash{std::move(infoHash)}) {}
  explicit TorrentLoginRequisites(const OwnerEvent& owner) : value_(owner) {}
  explicit TorrentLoginRequisites(const EntryStamp& stamp) : value_(stamp) {}
  // The record for entry as the agent of packed version peerVersion (the
  // other side, whether this side sends or checks) reads it.
  TorrentLoginRequisites(const SyncFileEntry& entry, uint32_t peerVersion,
                         const ShareContext& share);
  // From a received login dictionary; malformed keys give the defaults.
  explicit TorrentLoginRequisites(const BencodedDict& login);

  // "i", "o" and "t", or "x". The strings are views of this record's bytes:
  // it must outlive the dictionary's encoding.
  void Serialize(BencodedDict& login) const;

  size_t Kind() const { return value_.index(); }
  // Kind 2 only: whether its sender has the file's hash.
  std::optional<bool> HasFileHash() const;
  // The kind-0 bytes; empty for the other kinds.
  const ByteVector& GetInfoHash() const;

  // Receiver's check: *this from its own entry, received from the peer. A
  // received stamp without the hash bit matches on its times, owner tag,
  // piece count and size alone.
  bool operator==(const TorrentLoginRequisites& received) const;

  std::string ToString() const override;

 private:
  std::variant<InfoHash, OwnerEvent, EntryStamp> value_;
  // Kind 2's wire form, kept for Serialize's views.
  mutable std::array<uint8_t, EntryStamp::kSize> stampBytes_{};
};
