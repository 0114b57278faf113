#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/ByteVector.h"

class HashProvider;
struct ShareContext;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;

// One decoded item of an availability record.
struct AvailabilityItem {
  bool valid = false;  // a complete item was decoded
  bool notAvailable = false;
  // The sender has every piece; the reader takes the local total as have.
  bool hasAll = false;
  bool waitingForFullIndex = false;
  bool seedable = true;
  bool ignoredModified = false;
  bool childrenHavePieces = false;
  uint64_t have = 0;
  // The first four bytes of the digest of the sender's bitfield, read as a
  // little-endian number.
  uint64_t piecesDigest = 0;

  // What the marks ask of the folder: a forced full indexing of the entry,
  // and with skipLocked its local modification ignored (once). Bit 1: the
  // indexing was asked for; bit 2: the modification was ignored.
  static constexpr int kReindexed = 1;
  static constexpr int kIgnored = 2;
  int ApplyMarks(SyncFileEntry* entry, SyncFilesController& controller, bool skipLocked) const;
};

// Where a whole-tree record's readers apply the items' marks.
struct AvailabilityMarks {
  SyncFilesController* controller = nullptr;
  bool skipLocked = false;
  // Some entry's local modification was ignored: the tree changed.
  bool ignored = false;
};

// An availability record: one item per entry, no names, counts or header.
// Bit n is bit (n mod 8), least significant first, of byte n / 8; wider
// values are written least significant bits first. A whole-tree record is
// only read against a tree whose tree hash equals the record's, which its
// callers check. Four versions share this base and differ in ReadItem and
// in how an entry is written. Core thread only.
class AvailabilityInfo {
 public:
  // An empty writer, and a reader over a peer's record bytes (the read
  // position starts at 0), of the derived version.
  AvailabilityInfo(ByteVector treeHash, const HashProvider* hashProvider);
  AvailabilityInfo(ByteVector treeHash, ByteVector data, const HashProvider* hashProvider);
  virtual ~AvailabilityInfo();
  AvailabilityInfo(const AvailabilityInfo&) = delete;
  AvailabilityInfo& operator=(const AvailabilityInfo&) = delete;

  // The writer of the whole tree in the given version (1 to 4): the tree's
  // current tree hash, one item for every entry, the root first, depth-first.
  // Clears each entry's pieces-hash mark. Null for another version.
  static std::unique_ptr<AvailabilityInfo> CreateForTree(int version, SyncFileEntryTree& tree);
  // An empty writer (items are appended with WriteEntry and WriteByte).
  static std::unique_ptr<AvailabilityInfo> CreateEmpty(int version, ByteVector treeHash,
                                                       const HashProvider* hashProvider);
  // A reader over a peer's record bytes; the read position starts at 0.
  static std::unique_ptr<AvailabilityInfo> CreateReader(int version, ByteVector treeHash,
                                                        ByteVector data,
                                                        const HashProvider* hashProvider);

  virtual int GetVersion() const = 0;
  // The next item; valid stays false at the end or on a damaged item, and
  // every caller stops reading there.
  virtual AvailabilityItem ReadItem() = 0;

  // Appends the version 4 item of one entry; share gives the settings of the
  // waiting-for-full-index test and the pieces storage.
  void WriteEntry(const SyncFileEntry& entry, bool seedPartial, const ShareContext& share);
  // The first four bytes of the file hash of a have-pieces bitfield, read as
  // a little-endian number: how records tell two bitfields of one count
  // apart.
  static uint32_t PiecesDigestOf(const ByteVector& bitfield, const HashProvider& provider);
  // Hash of the tree hash and the record (the tree hash alone when the
  // record is empty), computed once.
  const ByteVector& GetDigest();

  const ByteVector& GetData() const { return data_; }
  const ByteVector& GetTreeHash() const { return treeHash_; }
  uint64_t GetWritePosition() const { return writePosition_; }
  uint64_t GetReadPosition() const { return readPosition_; }

  // Raw bit stream. A byte is written and read at a multiple of 8, a 16-bit
  // value anywhere, a 32-bit value as its low half then its high half. A
  // misplaced position or a read past the end is reported and goes on.
  void WriteByte(uint8_t value);
  void Write16(uint16_t value);
  void Write32(uint32_t value);
  uint8_t ReadByte();
  uint16_t Read16();
  uint32_t Read32();

 protected:
  uint64_t UnreadBits() const;
  void WriteBits(uint32_t value, unsigned width);
  uint32_t ReadBits(unsigned width);
  // Appends PiecesDigestOf the entry's bitfield.
  void WritePiecesDigest(const SyncFileEntry& entry, const ShareContext& share);
  // Versions 2 and 3: the code byte of an entry, and the reader of one.
  void WriteCodeByteItem(const SyncFileEntry& entry, const ShareContext& share, bool withDigest);
  AvailabilityItem ReadCodeByteItem(bool withDigest);
  void WriteTree(SyncFileEntryTree& tree,
                 const std::function<void(const SyncFileEntry&, const ShareContext&)>& write);

 private:
  ByteVector data_;
  ByteVector digest_;
  uint64_t writePosition_ = 0;
  uint64_t readPosition_ = 0;
  ByteVector treeHash_;
  const HashProvider* hashProvider_ = nullptr;  // not owned
};

// 2-bit codes: 0 has none, 1 have in 16 bits, 2 have in 32 bits, 3 has all.
class AvailabilityInfo_v1 final : public AvailabilityInfo {
 public:
  explicit AvailabilityInfo_v1(SyncFileEntryTree& tree);
  using AvailabilityInfo::AvailabilityInfo;

  int GetVersion() const override { return 1; }
  AvailabilityItem ReadItem() override;
  void WriteItem(const SyncFileEntry& entry);
  // At an even position.
  void WriteCode(uint8_t code);
  uint8_t ReadCode();
};

// Code bytes: 0 has all, 1 has none, 2 have (32 bits), 3 not available.
class AvailabilityInfo_v2 final : public AvailabilityInfo {
 public:
  explicit AvailabilityInfo_v2(SyncFileEntryTree& tree);
  using AvailabilityInfo::AvailabilityInfo;

  int GetVersion() const override { return 2; }
  AvailabilityItem ReadItem() override;
};

// As version 2, a have followed by the four pieces-digest bytes.
class AvailabilityInfo_v3 final : public AvailabilityInfo {
 public:
  explicit AvailabilityInfo_v3(SyncFileEntryTree& tree);
  using AvailabilityInfo::AvailabilityInfo;

  int GetVersion() const override { return 3; }
  AvailabilityItem ReadItem() override;
};

// A flag byte, followed by have and the pieces digest when partial.
class AvailabilityInfo_v4 final : public AvailabilityInfo {
 public:
  // Reads "seed_partially_completed_files" from the tree's folder.
  explicit AvailabilityInfo_v4(SyncFileEntryTree& tree);
  using AvailabilityInfo::AvailabilityInfo;

  int GetVersion() const override { return 4; }
  AvailabilityItem ReadItem() override;
};
