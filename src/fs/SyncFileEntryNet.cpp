// The bit-packed forms of an entry: the network form that newer peers
// exchange, and the signing form built from the same fields, which the folder
// key signs in hashing mode 2 and the digest hashes. Both copy the fixed
// fields and the shared extra parts as whole little-endian blocks.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/Log.h"
#include "util/PeerBytesDump.h"

namespace {

// Header word: main-part size in bits 0-9, extra-part size in bits 10-31.
constexpr uint32_t kMainSizeMask = 0x3FF;
// A main part of 56 bytes with 100 extra bytes gives 100 * 1024 + 56 = 102456. The upper field has
// 22 bits, so the extra bytes can number at most 4194303.
constexpr unsigned kExtraSizeShift = 10;
// Nine words of 4 bytes, two of 8 and the 4 flag bytes: 36 + 16 + 4 = 56. Must match
// AppendNetMainFields and the reads in ConstructFromNet.
constexpr uint32_t kMainFieldsSize = 56;
// The header word, the fixed fields and a path of at least one byte: 61 bytes.
constexpr size_t kMinimalForm = 4 + kMainFieldsSize + 1;
// Mask bits 8-14: parts of a later version, whose bytes travel in part 30.
constexpr uint32_t kKeptPresenceBits = 0x7F00;
// What a sender may announce: parts 2 to 7 and the kept bits.
constexpr uint32_t kSharedPresenceBits = 0xFC | kKeptPresenceBits;

// Copies the value as it lies in memory, so the little-endian form depends on a little-endian
// platform: 0x01020304 goes out as 04 03 02 01.
void AppendUInt32(ByteVector& out, uint32_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

void AppendUInt64(ByteVector& out, uint64_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 8);
}

void AppendBytes(ByteVector& out, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // An absent part comes as a null pointer with length 0, and no pointer arithmetic is done on it.
  if (length != 0) out.insert(out.end(), bytes, bytes + length);
}

// Extra part 30 holds the sender's mask bits 8-14 in its first word, then the bytes
// of the parts behind them.
uint32_t KeptPresenceBits(const FileEntryExtra& extra) {
  const auto [tail, tailLength] = extra.GetView(ExtraPart::NetExtraTail);
  // A part too short for its mask word counts as absent, here and in KeptExtraBytes, so bits and
  // bytes stay in step.
  if (tail == nullptr || tailLength < 4) return 0;
  uint32_t word;
  std::memcpy(&word, tail, 4);
  return word & kKeptPresenceBits;
}

std::pair<const uint8_t*, size_t> KeptExtraBytes(const FileEntryExtra& extra) {
  const auto [tail, tailLength] = extra.GetView(ExtraPart::NetExtraTail);
  if (tail == nullptr || tailLength < 4) return {nullptr, 0};
  // Points into the entry's own extra part, past the mask word: a part of 10 bytes yields 6. The
  // entry must not change while the view is in use.
  return {tail + 4, tailLength - 4};
}

bool IsNetPart(uint32_t part) {
  // Relies on the part numbers from Signature to RenameInfo being consecutive; ConstructFromNet
  // walks the same range.
  return part >= ExtraPart::Signature && part <= ExtraPart::RenameInfo;
}

bool IsSignedPart(uint32_t part) {
  // The signature cannot cover itself. ACL ids are left out because they are local numbers; the
  // signing form appends the ACLs' own bytes instead.
  return part == ExtraPart::Hash || part == ExtraPart::LinkTarget || part == ExtraPart::ETag ||
         part == ExtraPart::RenameInfo;
}

using Bytes = std::pair<const uint8_t*, size_t>;

// The extra bytes of a form: the chosen parts as stored (length bytes and
// payload), then the kept bytes of part 30.
size_t ExtraBytesSize(const SyncFileEntry& entry, bool (*chosen)(uint32_t), Bytes kept) {
  // Must count just what AppendExtraBytes writes for the same arguments, since the header
  // announces this size and the reader finds the path by it.
  size_t size = kept.second;
  for (FileEntryExtra::Iterator part(entry); part.Valid(); part.Next()) {
    if (chosen(part.Part())) size += part.Size();
  }
  return size;
}

void AppendExtraBytes(ByteVector& out, const SyncFileEntry& entry, bool (*chosen)(uint32_t),
                      Bytes kept) {
  // The reader takes parts by rising number, with no part numbers in the bytes, so the iterator
  // has to yield them in that order.
  for (FileEntryExtra::Iterator part(entry); part.Valid(); part.Next()) {
    if (chosen(part.Part())) AppendBytes(out, part.Start(), part.Size());
  }
  AppendBytes(out, kept.first, kept.second);
}

void AppendJoinedPath(ByteVector& out, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    // The slash goes only between names, as the reader refuses an empty component at either end.
    if (i != 0) out.push_back('/');
    AppendBytes(out, names[i].data(), names[i].size());
  }
}

}  // namespace

uint32_t SyncFileEntry::GetMainPartSize() const {
  // The size is part of bits_, which travels in the main part too; the reader checks it against
  // the header.
  return (bits_ & kMainPartSizeMask) >> kMainPartSizeShift;
}

void SyncFileEntry::AppendMainTail(ByteVector& out) const {
  const uint32_t mainSize = GetMainPartSize();
  if (mainSize <= kMainFieldsSize) return;
  // Exactly the size the header announces, whatever part 29 holds: a short or
  // foreign part 29 must not shift the parts behind it.
  const size_t length = mainSize - kMainFieldsSize;
  const auto [kept, keptLength] = Extra().GetView(ExtraPart::NetMainTail);
  const size_t copied = std::min(length, keptLength);
  AppendBytes(out, kept, copied);
  // Zeros fill what part 29 lacks: a main size of 64 with 5 kept bytes copies 5 and adds 3.
  out.insert(out.end(), length - copied, 0);
}

// The order of these calls is the wire layout. ConstructFromNet reads the fields in the same order
// and also calls this to get its default values, so a change here needs one there.
void SyncFileEntry::AppendNetMainFields(ByteVector& out) const {
  AppendUInt32(out, time_);
  AppendUInt32(out, perm_);
  AppendUInt32(out, totalPieces_);
  AppendUInt32(out, havePieces_);
  AppendUInt64(out, size_);
  AppendUInt64(out, otime_);
  AppendUInt32(out, mtime_);
  AppendUInt32(out, ctime_);
  AppendUInt32(out, owner_);
  AppendBytes(out, flags_, sizeof(flags_));
  // The format version and the attempt bit describe the local copy and go out as zero; the reader
  // sets its own.
  AppendUInt32(out, bits_ & ~(kFormatVersionMask | kCreatedByAttemptBit));
  // Bits 2 to 7 name the parts that follow; bits 8 to 14 repeat what an earlier sender announced
  // for the bytes kept in part 30.
  AppendUInt32(out, KeptPresenceBits(Extra()) | (extraMask_ & 0xFC));
}

void SyncFileEntry::SerializeToNet(ByteVector& out) const {
  out.clear();
  out.reserve(1024);
  const Bytes kept = KeptExtraBytes(Extra());
  const size_t extraSize = ExtraBytesSize(*this, IsNetPart, kept);
  AppendUInt32(out, GetMainPartSize() | static_cast<uint32_t>(extraSize << kExtraSizeShift));
  AppendNetMainFields(out);
  AppendMainTail(out);
  AppendExtraBytes(out, *this, IsNetPart, kept);
  const std::vector<std::string_view> names = GetPathNames();
  if (names.empty()) ASSERT_FAILED();
  AppendJoinedPath(out, names);
}

// Leaves out what differs between peers holding the same version: the have count is zero, flag
// bytes and the owner number are absent, and the owner's peer ID and the ACL bytes are appended in
// place of local numbers. Changing any byte here changes digests and signatures.
void SyncFileEntry::SerializeForSigning(ByteVector& out, const ShareContext& share) const {
  out.clear();
  out.reserve(1024);
  const Bytes kept = KeptExtraBytes(Extra());
  const size_t extraSize = ExtraBytesSize(*this, IsSignedPart, kept);
  AppendUInt32(out, GetMainPartSize() | static_cast<uint32_t>(extraSize << kExtraSizeShift));
  AppendUInt32(out, time_);
  AppendUInt32(out, perm_);
  AppendUInt32(out, totalPieces_);
  // Stands where the network form has the pieces held, so downloading does not alter the signed
  // bytes.
  AppendUInt32(out, 0);
  AppendUInt64(out, size_);
  AppendUInt64(out, otime_);
  AppendUInt32(out, mtime_);
  AppendUInt32(out, ctime_);
  AppendUInt32(out, bits_ & ~(kFormatVersionMask | kCreatedByAttemptBit));
  // The mask starts at bit 3, not bit 2 as in the network form: bit 2 is the signature, and adding
  // one must not change the message it signs.
  AppendUInt32(out, (extraMask_ & 0xF8) | KeptPresenceBits(Extra()));
  AppendMainTail(out);
  AppendExtraBytes(out, *this, IsSignedPart, kept);
  AppendJoinedPath(out, GetPathNames());
  const PeerID* owner = GetOwnerPeerID(share);
  // An owner that is not found is written as a default PeerID, which keeps the length of the form
  // fixed.
  const PeerID none;
  AppendBytes(out, (owner != nullptr ? *owner : none).data(), PeerID::kSize);

  const std::vector<uint32_t> aclIds = GetAclIds();
  // A single ACL is written whatever its kind, so the rule for kinds below applies only to two or
  // more.
  if (aclIds.size() == 1) {
    const ByteVector bytes = share.acls->GetAclBytes(aclIds[0]);
    AppendBytes(out, bytes.data(), bytes.size());
    return;
  }
  // Places for kinds 0 and 1 only: an ACL of another kind is not signed.
  for (int32_t kind : {0, 1}) {
    // Kind 0 comes before kind 1 whatever the order of the ids, and the break takes just the first
    // of each kind.
    for (uint32_t id : aclIds) {
      const FSAclBase* acl = share.acls->GetAcl(id);
      if (acl == nullptr || acl->GetType() != kind) continue;
      const ByteVector bytes = share.acls->GetAclBytes(id);
      AppendBytes(out, bytes.data(), bytes.size());
      break;
    }
  }
}

namespace {

// Reads fields in the order of the network main part.
class FieldReader {
 public:
  explicit FieldReader(const uint8_t* data) : data_(data) {}
  template <typename T>
  void Read(T& field) {
    // Copying bytes avoids unaligned reads. There is no bounds check: the buffer must hold all the
    // fields read from it.
    std::memcpy(&field, data_ + offset_, sizeof(T));
    offset_ += sizeof(T);
  }

 private:
  const uint8_t* data_;
  size_t offset_ = 0;
};

}  // namespace

// Fills this entry from a peer's bytes and translates the sender's owner and ACL numbers into
// local ones. On false the entry may already be partly overwritten and must not be used; FromNet
// marks it invalid. The optional base supplies an owner or ACL ids that the tables cannot give.
bool SyncFileEntry::ConstructFromNet(const ShareContext& share, const uint8_t* data, size_t length,
                                     const PeerID& sender, const SyncFileEntry* base) {
  const ByteVector* tag = &share.logTag;
  const PeerBytesDump dump(data, length);
  // The bytes are a peer's: a form that breaks a rule is refused, never
  // asserted.
  auto fail = [&]<typename... Args>(
                  FormatFor<const ByteVector*, Args..., const StringSerializable*> format,
                  Args... args) {
    log_call::Debug(LogCategory::kFiles, format.text(), tag, args..., Obj(dump));
    return false;
  };
  if (length < kMinimalForm) {
    return fail("FC[%R]: ConstructFromNet: size %z is less than minimal, data = %O",
                static_cast<uint64_t>(length));
  }
  uint32_t header;
  std::memcpy(&header, data, 4);
  const uint32_t mainSize = header & kMainSizeMask;
  const uint32_t extraSize = header >> kExtraSizeShift;
  // Added as size_t, where two fields of 10 and 22 bits cannot overflow. The last 1 asks for at
  // least one path byte: sizes 56 and 100 need 161 bytes.
  if (size_t{4} + mainSize + extraSize + 1 > length) {
    return fail(
        "FC[%R]: ConstructFromNet: main/extra part %u/%u on buffer of size %z is invalid, "
        "data = %O",
        mainSize, extraSize, static_cast<uint64_t>(length));
  }

  // The receiver's own flag bytes stay: the sender's describe its local state.
  uint8_t fields[kMainFieldsSize];
  {
    // The entry's own values serve as defaults, so a main part shorter than 56 bytes leaves the
    // fields it does not reach as they were.
    ByteVector current;
    AppendNetMainFields(current);
    std::memcpy(fields, current.data(), kMainFieldsSize);
  }
  std::memcpy(fields, data + 4, std::min(mainSize, kMainFieldsSize));
  FieldReader reader(fields);
  uint8_t ignoredFlags[4];
  uint32_t mask;
  reader.Read(time_);
  reader.Read(perm_);
  reader.Read(totalPieces_);
  reader.Read(havePieces_);
  reader.Read(size_);
  reader.Read(otime_);
  reader.Read(mtime_);
  reader.Read(ctime_);
  reader.Read(owner_);
  // Read only to move past the four flag bytes; without it bits_ and mask would come from the
  // wrong offset.
  reader.Read(ignoredFlags);
  reader.Read(bits_);
  reader.Read(mask);
  bits_ = (bits_ & ~(kFormatVersionMask | kCreatedByAttemptBit)) |
          (kFormatVersion << kFormatVersionShift);
  // AppendMainTail later trusts the size in bits_, so a header that disagrees with it would give a
  // form that cannot be read back.
  if (GetMainPartSize() != mainSize) {
    return fail("FC[%R]: ConstructFromNet: main part size is inconsistent %u/%u, data = %O",
                mainSize, GetMainPartSize());
  }
  if (!IsKnownTypeAndState(GetType(), GetState())) {
    return fail("FC[%R]: ConstructFromNet: bad type %u or state %u, data = %O", GetType(),
                GetState());
  }
  if (IsFileLike() && !HasConsistentPieceCount()) {
    return fail("FC[%R]: ConstructFromNet: size %Lu does not fit %u pieces, data = %O", size_,
                totalPieces_);
  }
  // Allowed bits are 2 to 14, together 0x7FFC; a mask of 0x8004 is refused for its bit 15.
  if ((mask & ~kSharedPresenceBits) != 0) {
    return fail("FC[%R]: ConstructFromNet: got local fields in extra bits %x, data = %O", mask);
  }

  FileEntryExtraBuilder builder;
  const uint8_t* main = data + 4;
  if (mainSize > kMainFieldsSize) {
    builder.SetBytes(ExtraPart::NetMainTail, main + kMainFieldsSize, mainSize - kMainFieldsSize);
  }
  const uint8_t* extra = main + mainSize;
  size_t position = 0;
  for (uint32_t part = ExtraPart::Signature; part <= ExtraPart::RenameInfo; ++part) {
    if ((mask & (1u << part)) == 0) continue;
    const ExtraPartLayout layout = FileEntryExtra::GetPartLayout(part);
    // The layout kind's number is the count of length bytes before the payload; 0 means a part of
    // fixed size.
    const auto lengthBytes = static_cast<size_t>(layout.kind);
    if (position + lengthBytes > extraSize) {
      return fail(
          "FC[%R]: ConstructFromNet: field %u size prefix exceeds range, bits = %u, "
          "data = %O",
          part, mask);
    }
    size_t payloadLength = layout.fixedSize;
    if (lengthBytes != 0) {
      // Cleared first because the copy fills only the low bytes of the length.
      payloadLength = 0;
      std::memcpy(&payloadLength, extra + position, lengthBytes);
    }
    // Checked against the extra part and not the whole buffer, so that no part can run into the
    // path.
    if (position + lengthBytes + payloadLength > extraSize) {
      return fail("FC[%R]: ConstructFromNet: field %u size %z exceeds range, bits = %u, data = %O",
                  part, static_cast<uint64_t>(payloadLength), mask);
    }
    builder.SetBytes(part, extra + position + lengthBytes, payloadLength);
    position += lengthBytes + payloadLength;
  }
  ByteVector keptExtra;
  if (position < extraSize) {
    // Bytes left over belong to parts this code does not know. They are stored behind their mask
    // bits, in the layout KeptPresenceBits and KeptExtraBytes read, so the entry can be passed on
    // whole.
    AppendUInt32(keptExtra, mask & kKeptPresenceBits);
    AppendBytes(keptExtra, extra + position, extraSize - position);
    builder.SetBytes(ExtraPart::NetExtraTail, keptExtra);
    // The bits now live in part 30, so they are cleared here and not set in extraMask_ at the end.
    mask &= ~kKeptPresenceBits;
  }

  const char* pathStart = reinterpret_cast<const char*>(extra + extraSize);
  const std::string_view path(pathStart, length - (4 + mainSize + extraSize));
  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    // Without a further slash, find gives npos and min turns it into the path's end. For "a/b" the
    // ends are 1 and 3; for "a/" the second name is empty and is refused.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty()) {
      return fail("FC[%R]: ConstructFromNet: path component is empty, data = %O");
    }
    if (!IsLegalPathComponent(name)) {
      return fail("FC[%R]: ConstructFromNet: path component \"%s\" is illegal, data = %O",
                  std::string(name).c_str());
    }
    names.push_back(name);
    if (end == path.size()) break;
    start = end + 1;
  }
  if (names.back().size() + 1 > FileEntryExtra::MaxPayload(ExtraPartKind::Len16)) {
    return fail("FC[%R]: ConstructFromNet: name \"%s\" is illegal, data = %O",
                std::string(names.back()).c_str());
  }

  // Owner and ACL numbers are the sender's; its column of the conversion
  // tables maps them to ours.
  const uint32_t senderFound = share.peerIds->FindIndex(sender);
  const int64_t senderIndex = senderFound == PeerIDStorage::kNone ? -1 : int64_t{senderFound};
  // For an unknown sender this is 0xFFFFFFFF, which is not used: both places below test
  // senderIndex first.
  const auto column = static_cast<uint32_t>(senderIndex);
  ConversionTableStorage& tables = *share.conversionTables;
  auto lookUp = [&](uint32_t row, uint32_t index) {
    return senderIndex < 0 ? int64_t{-1} : tables.Get(row, index, column);
  };
  // A known sender without a mapping for its owner number 0 gets one before the lookup, so entries
  // it lists under 0 can be resolved.
  if (senderIndex >= 0 && tables.Get(ConversionTableStorage::kOwnerRow, 0, column) < 0) {
    tables.Set(ConversionTableStorage::kOwnerRow, column, column, 0);
  }
  const int64_t owner = lookUp(ConversionTableStorage::kOwnerRow, owner_);
  // The conversion table comes first, then the base's owner; with neither, the entry is refused,
  // since a foreign number would name the wrong peer here.
  if (owner >= 0) {
    owner_ = static_cast<uint32_t>(owner);
  } else if (base != nullptr) {
    owner_ = base->owner_;
  } else {
    return fail("FC[%R]: ConstructFromNet: invalid owner id %u, data = %O", owner_);
  }

  std::vector<uint32_t> aclIds;
  if (builder.HasData(ExtraPart::AclIds)) {
    const FileEntryExtraBuilder::Slot& slot = builder.GetSlot(ExtraPart::AclIds);
    aclIds.resize(static_cast<size_t>(slot.length) / 4);
    if (!aclIds.empty()) std::memcpy(aclIds.data(), slot.data, aclIds.size() * 4);
    const std::vector<uint32_t> baseIds =
        base != nullptr ? base->GetAclIds() : std::vector<uint32_t>();
    if (base != nullptr && baseIds.size() == aclIds.size()) {
      // With as many ids on both sides the base's local ids are taken over, and the sender's are
      // not looked up.
      aclIds = baseIds;
    } else {
      for (uint32_t& id : aclIds) {
        const int64_t local = lookUp(ConversionTableStorage::kAclRow, id);
        // One id without a mapping refuses the entry; dropping it would quietly change the file's
        // access rules.
        if (local < 0) return fail("FC[%R]: ConstructFromNet: invalid acl id %u, data = %O", id);
        id = static_cast<uint32_t>(local);
      }
    }
    // Replaces the sender's numbers in the builder before FinishRead stores the parts.
    builder.SetBytes(ExtraPart::AclIds, aclIds.data(), aclIds.size() * 4);
  }

  // The block is written anew; only the kept bits 8-14, whose parts take no
  // bytes, come from the received mask.
  if (!FinishRead(share, builder, names)) return false;
  // Adds nothing when part 30 was made, as the bits were cleared from mask above.
  extraMask_ |= mask & kKeptPresenceBits;
  return true;
}

SyncFileEntry SyncFileEntry::FromNet(const ShareContext& share, const uint8_t* data, size_t length,
                                     const PeerID& sender, const SyncFileEntry* base) {
  SyncFileEntry entry;
  // Failure shows only in the state, so callers must test for kStateInvalid before they use the
  // entry.
  if (!entry.ConstructFromNet(share, data, length, sender, base)) entry.SetState(kStateInvalid);
  return entry;
}
