// The numbered-key record that older folder databases kept for each entry;
// only the database upgrade reads it.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/PeerID.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/util/BinarySerializer.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/CompactTime.h"

namespace {

constexpr const char* kReader = "ConstructFromBinSerializer";
constexpr const char* kNameReader = "DeserializeName";

// A time of the record: -1 (none) or a 32-bit number of seconds.
bool IsValidTime(uint64_t value) {
  return value == UINT64_MAX || value < 0xFFFFFFFFull;
}

// The name inside key 32: a nested stream whose last key-1 text is the name;
// empty when the stream is damaged.
std::string ReadName(const ByteVector& bytes, const ShareContext& share) {
  BinarySerializer reader;
  if (bytes.size() > INT32_MAX ||
      !reader.StartReading(bytes.data(), static_cast<int32_t>(bytes.size()))) {
    LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry::%S() invalid path data", &share.logTag,
               kNameReader);
    return std::string();
  }
  std::string name;
  uint8_t key = 0;
  while (reader.ParseNext(key)) {
    if (key != 1) {
      LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry::%S() unexpected key %u",
                 &share.logTag, kNameReader, static_cast<unsigned>(key));
      return std::string();
    }
    name = reader.GetString();
  }
  return name;
}

// What the record gives, kept until the end, where it enters the entry at
// once.
struct RecordFields {
  std::optional<uint32_t> writeTimesFromDict;
  std::optional<std::string> etagFromDict;
  std::optional<uint64_t> ctimeFromDict;
  std::optional<uint32_t> writeTimes;
  std::optional<std::string> etag;
  std::optional<uint64_t> ctime;
  std::optional<uint64_t> havePieces;
  std::string name;
  std::string nameOnDisk;
  std::string linkTarget;
  ByteVector hash;
  ByteVector signature;
  ByteVector treeHash;
  ByteVector fileId;
  ByteVector bitfield;
  std::optional<uint32_t> remoteMTime;
  std::optional<uint32_t> remoteCTime;
  std::vector<uint32_t> aclIds;
  uint32_t legacyErrorBits = 0;
  bool hasInode = false;
  bool hasVersion = false;
  PVInfo version;

  RecordFields() {
    version.type = 0;
    version.flags = PVInfo::kTimesSettable;
  }
};

// Key 1: a bencoded dictionary of further fields. False ends the read.
bool ReadDictFields(BinarySerializer& reader, RecordFields& fields, const ShareContext& share) {
  const ByteVector bytes = reader.GetByteVector();
  BencEntity dict;
  if (bytes.empty() ||
      !Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), dict) ||
      !dict.IsDict()) {
    return true;
  }
  if (const BencEntity* value = dict.FindKey("write_times")) {
    fields.writeTimesFromDict = static_cast<uint32_t>(value->GetInt64(0)) & 3u;
  }
  if (const BencEntity* value = dict.FindKey("etag")) fields.etagFromDict = value->GetString();
  if (const BencEntity* value = dict.FindKey("ctime")) {
    const auto ctime = static_cast<uint64_t>(value->GetInt64(-1));
    if (!IsValidTime(ctime)) {
      ASSERT_FAILED();
      return false;
    }
    fields.ctimeFromDict = ctime;
  }
  for (const char* known : {"write_times", "etag", "ctime"}) dict.AsDict().Delete(known);
  if (!dict.GetMapUnchecked().empty()) {
    LogMessage(LogCategory::kFiles, "FC[%R]: Unexpected extra fields upon upgrade %s",
               &share.logTag, dict.ToJson().c_str());
  }
  return true;
}

// Keys 39 and 40: an ACL in its stored form, added to the share's storage.
std::optional<uint32_t> ReadAcl(BinarySerializer& reader, bool ofVersion,
                                const ShareContext& share) {
  const ByteVector bytes = reader.GetByteVector();
  BencEntity dict;
  std::unique_ptr<FSAclBase> acl;
  if (Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), dict)) {
    acl = FSAcl::Create(dict);
  }
  if (acl == nullptr || share.acls == nullptr) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: SyncFileEntry::%S() invalid acl%s (corrupted database)", &share.logTag,
               kReader, ofVersion ? " (pvinfo)" : "");
    return std::nullopt;
  }
  return share.acls->AddAcl(*acl);
}

// A fixed-size byte value; a record of another length is left out.
void ReadFixed(BinarySerializer& reader, size_t size, ByteVector& out) {
  if (reader.GetRecordType() == BinarySerializer::kTypeBytes && reader.GetValueLength() == size) {
    reader.GetBytes(out);
  }
}

// One record; false ends the read.
bool ReadKey(uint8_t key, BinarySerializer& reader, SyncFileEntry& entry, RecordFields& fields,
             const ShareContext& share) {
  switch (key) {
    case 1:
      return ReadDictFields(reader, fields, share);
    case 2:
      entry.SetState(reader.GetUInt8() & 0xFu);
      return true;
    case 3:
    case 5:
    case 21:
    case 47: {
      const uint64_t time = reader.GetUInt64();
      if (!IsValidTime(time)) {
        ASSERT_FAILED();
        return false;
      }
      if (key == 3) {
        entry.SetTime(static_cast<int64_t>(time));
      } else if (key == 47) {
        fields.ctime = time;
      } else {
        entry.SetMTime(static_cast<int64_t>(time));
      }
      return true;
    }
    case 4:
      entry.SetType(reader.GetUInt8() & 0xFu);
      return true;
    case 6:
      entry.SetSize(reader.GetUInt64());
      return true;
    case 7:
      reader.GetBytes(fields.hash);
      return true;
    case 8:
      entry.SetTotalPieces(static_cast<uint32_t>(reader.GetUInt64()));
      return true;
    case 9:
      fields.linkTarget = reader.GetString();
      return true;
    case 10:
      entry.SetPerm(reader.GetUInt32());
      return true;
    case 11: {
      ByteVector id;
      ReadFixed(reader, PeerID::kSize, id);
      if (!id.empty() && share.peerIds != nullptr) {
        entry.SetOwner(share.peerIds->Add(PeerID::FromBytes(id)).first);
      }
      return true;
    }
    case 12:
    case 27:
    case 30:
    case 41:
    case 55:
      return true;
    case 13:
      ReadFixed(reader, 64, fields.signature);
      return true;
    case 14:
      fields.havePieces = reader.GetUInt64();
      return true;
    case 15:
      reader.GetBytes(fields.bitfield);
      return true;
    case 16:
      fields.hasVersion = true;
      fields.version.type = reader.GetUInt8();
      return true;
    case 17:
      fields.hasVersion = true;
      fields.version.mtime = ClampToUInt32(static_cast<int64_t>(reader.GetUInt64()));
      return true;
    case 18:
      fields.hasVersion = true;
      fields.version.size = reader.GetUInt64();
      return true;
    case 19:
      reader.GetBytes(fields.version.hash);
      return true;
    case 20:
      fields.nameOnDisk = reader.GetString();
      return true;
    case 22:
      fields.remoteMTime = ClampToUInt32(static_cast<int64_t>(reader.GetUInt64()));
      return true;
    case 23:
    case 24:
    case 25:
    case 26:
    case 37: {
      static constexpr struct {
        uint8_t key;
        uint8_t bit;
      } kFlagKeys[] = {{23, SyncFileEntry::kInvalidated},
                       {24, SyncFileEntry::kSelectedForDownload},
                       {25, SyncFileEntry::kIgnored},
                       {26, SyncFileEntry::kPendingDiskOperation},
                       {37, SyncFileEntry::kAlwaysSelectedForDownload}};
      const uint8_t value = reader.GetUInt8();
      for (const auto& flag : kFlagKeys) {
        if (flag.key == key && value != 0) entry.SetFlag(0, flag.bit, true);
      }
      return true;
    }
    case 28:
      entry.SetFlag(1, SyncFileEntry::kStreamInFile, reader.GetUInt8() != 0);
      return true;
    case 29:
      reader.GetBytes(fields.treeHash);
      entry.SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash, false);
      return true;
    case 31:
      entry.SetOTime(reader.GetUInt64());
      return true;
    case 32:
      fields.name = ReadName(reader.GetByteVector(), share);
      return true;
    case 34:
      ReadFixed(reader, 16, fields.fileId);
      return true;
    case 38: {
      const uint32_t word = reader.GetUInt32();
      for (size_t i = 0; i < 4; ++i) entry.SetFlagByte(i, static_cast<uint8_t>(word >> (8 * i)));
      entry.SetFlag(1, SyncFileEntry::kExists, true);
      entry.SetFlag(2, SyncFileEntry::kPendingFSEvent, false);
      // The entry stays detached whatever the stored flags say.
      entry.SetFlag(2, SyncFileEntry::kInTree, false);
      return true;
    }
    case 39:
    case 40: {
      const std::optional<uint32_t> id = ReadAcl(reader, key == 40, share);
      if (!id) return false;
      if (key == 39) {
        fields.aclIds.push_back(*id);
      } else {
        fields.version.aclId = static_cast<int32_t>(*id);
      }
      return true;
    }
    case 42:
      fields.legacyErrorBits = reader.GetUInt8();
      return true;
    case 43:
      entry.SetFlag(1, SyncFileEntry::kExists, reader.GetUInt8() != 0);
      return true;
    case 44:
    case 53:
    case 54: {
      const uint32_t bit = key == 44
                               ? PVInfo::kOwnCopy
                               : (key == 53 ? PVInfo::kPlaceholder : PVInfo::kPartlyPopulated);
      fields.version.flags =
          reader.GetUInt8() != 0 ? (fields.version.flags | bit) : (fields.version.flags & ~bit);
      return true;
    }
    case 45:
      fields.etag = reader.GetString();
      return true;
    case 46:
      fields.version.text = reader.GetString();
      return true;
    case 48:
      fields.remoteCTime = ClampToUInt32(static_cast<int64_t>(reader.GetUInt64()));
      return true;
    case 49:
      fields.hasVersion = true;
      fields.version.ctime = ClampToUInt32(static_cast<int64_t>(reader.GetUInt64()));
      return true;
    case 50:
      fields.writeTimes = reader.GetUInt8() & 3u;
      return true;
    case 51:
      entry.SetInode(reader.GetUInt64());
      fields.hasInode = true;
      return true;
    case 56:
      entry.SetOwner(reader.GetUInt32());
      return true;
    case 57:
      fields.aclIds.push_back(reader.GetUInt32());
      return true;
    case 58:
      fields.version.aclId = static_cast<int32_t>(reader.GetUInt32());
      return true;
    default:
      LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry::%S() unexpected key %u",
                 &share.logTag, kReader, static_cast<unsigned>(key));
      return true;
  }
}

// Writes the collected parts and fields into the entry.
void ApplyFields(SyncFileEntry& entry, RecordFields& fields, uint64_t& inodeCounter,
                 const ShareContext& share) {
  entry.SetWriteTimes(fields.writeTimesFromDict.value_or(fields.writeTimes.value_or(0)));
  entry.SetCTime(static_cast<int64_t>(
      fields.ctimeFromDict.value_or(fields.ctime.value_or(SyncFileEntry::kNoTime))));
  if (!fields.hasInode) entry.SetInode(inodeCounter++);

  FileEntryExtraBuilder builder;
  builder.SetText(ExtraPart::Name, fields.name);
  builder.SetText(ExtraPart::NameOnDisk, fields.nameOnDisk);
  if (!fields.signature.empty()) builder.SetBytes(ExtraPart::Signature, fields.signature);
  if (!fields.hash.empty()) builder.SetBytes(ExtraPart::Hash, fields.hash);
  builder.SetText(ExtraPart::LinkTarget, fields.linkTarget);
  if (!fields.aclIds.empty()) {
    builder.SetBytes(ExtraPart::AclIds, fields.aclIds.data(), fields.aclIds.size() * 4);
  }
  const std::optional<std::string>& etag = fields.etagFromDict ? fields.etagFromDict : fields.etag;
  if (etag) builder.SetText(ExtraPart::ETag, *etag);
  if (!fields.treeHash.empty()) builder.SetBytes(ExtraPart::TreeHash, fields.treeHash);
  if (fields.remoteMTime) builder.SetUInt32(ExtraPart::RemoteMTime, *fields.remoteMTime);
  if (fields.remoteCTime) builder.SetUInt32(ExtraPart::RemoteCTime, *fields.remoteCTime);
  if (!fields.fileId.empty()) builder.SetBytes(ExtraPart::FileId, fields.fileId);
  builder.Apply(entry);

  for (const FileEntryFSError& record :
       SyncFileEntry::LegacyErrorBitsToRecords(entry.GetType(), fields.legacyErrorBits)) {
    entry.AddFSError(record.kind, record.id);
  }
  if (fields.havePieces && *fields.havePieces != entry.GetHavePieces()) {
    entry.SetHavePieces(static_cast<uint32_t>(*fields.havePieces));
  }

  bool versionValid = true;
  if (fields.hasVersion && fields.version.type != 0) {
    versionValid = fields.version.Validate(true);
    entry.SetPVInfo(fields.version, share);
  }
  // An inode of 0 names no bitfield: the storage keys bitfields by inode.
  if (!fields.bitfield.empty() && entry.GetInode() != 0 && share.pieces != nullptr) {
    share.pieces->SetPieces(entry, fields.bitfield);
  }
  entry.ResetNonPersistentFlags(true);
  if (fields.treeHash.empty()) {
    entry.SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash, true);
    entry.SetFlag(2, SyncFileEntry::kNeedToRecalcPiecesHash, true);
  }
  if (!versionValid) entry.SetFlag(0, SyncFileEntry::kModified, true);
  entry.ClearScanPendingIfHasData();
}

}  // namespace

bool SyncFileEntry::ConstructFromBinSerializer(SyncFileEntry& entry, const uint8_t* data,
                                               size_t length, uint64_t& inodeCounter,
                                               const ShareContext& share) {
  BinarySerializer reader;
  if (length > INT32_MAX || !reader.StartReading(data, static_cast<int32_t>(length))) {
    return false;
  }
  entry.SetFlag(2, kNeedToRecalcTreeHash, true);
  RecordFields fields;
  uint8_t key = 0;
  while (reader.ParseNext(key)) {
    if (!ReadKey(key, reader, entry, fields, share)) return false;
  }
  // A type outside 1-5 or a state outside 0-2 would reach fatal checks of the
  // entry's rules further on: such a record is damaged.
  if (!IsKnownTypeAndState(entry.GetType(), entry.GetState())) {
    return false;
  }
  ApplyFields(entry, fields, inodeCounter, share);
  return !entry.GetNameView().empty();
}

bool SyncFileEntry::ConstructFromBinSerializer(SyncFileEntry& entry, const uint8_t* data,
                                               size_t length, uint64_t& inodeCounter,
                                               const ShareContext& share, const PathVector& path) {
  entry.ResetToDetachedDefaults();
  const bool read = ConstructFromBinSerializer(entry, data, length, inodeCounter, share);
  if (!read) {
    ASSERT_FAILED();
    entry.SetState(kStateInvalid);
  } else if (SyncFileEntryRootDescriptor* descriptor = entry.GetRootDescriptor()) {
    descriptor->path = path;
  }
  return read;
}
