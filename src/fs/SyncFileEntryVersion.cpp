// The last version of an entry's file seen on disk, kept in extra parts 15 and
// 19 to 23.

#include <cstring>

#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"

PVInfo SyncFileEntry::GetPVInfo() const {
  PVInfo version;
  FileEntryExtra extra = Extra();
  const uint8_t* header = extra.Get(ExtraPart::PvHeader);
  if (header == nullptr) return version;
  version.FromHeader(header);
  const auto [hash, hashLength] = extra.GetView(ExtraPart::PvHash);
  version.hash = ByteVector(hash, hashLength);
  version.text = std::string(GetTextPart(ExtraPart::PvETag));
  if (const uint8_t* acl = extra.Get(ExtraPart::PvAclId)) std::memcpy(&version.aclId, acl, 4);
  if (const uint8_t* ot = extra.Get(ExtraPart::PvOTime)) {
    std::memcpy(&version.ot, ot, 8);
    if (version.ot == 0) ASSERT_FAILED();
  }
  const auto [meta, metaLength] = extra.GetView(ExtraPart::PvFSMeta);
  if (meta != nullptr) version.fsMeta = FSMetaImplBase::Attributes::Deserialize(meta, metaLength);
  return version;
}

uint8_t* SyncFileEntry::GetPvHeader() {
  FileEntryExtra extra(this);
  if (!extra.Has(ExtraPart::PvHeader)) {
    uint8_t header[PVInfo::kHeaderSize];
    PVInfo().ToHeader(header);
    extra.Set(ExtraPart::PvHeader, header, sizeof(header), sizeof(header));
  }
  return const_cast<uint8_t*>(extra.Get(ExtraPart::PvHeader));
}

uint64_t SyncFileEntry::GetPvSize() {
  uint64_t size;
  std::memcpy(&size, GetPvHeader() + 8, 8);
  return size;
}

void SyncFileEntry::SetPVInfo(const PVInfo& version, const ShareContext& share) {
  const PVInfo stored = GetPVInfo();
  // Compare with what would be stored: parts the new version leaves empty keep
  // their stored values, so a version without them equals the stored one.
  PVInfo asStored = version;
  if (version.type != 0) {
    asStored.hash = version.GetHash();
    if (version.aclId == -1) asStored.aclId = stored.aclId;
    if (!version.fsMeta) asStored.fsMeta = stored.fsMeta;
  } else {
    asStored = PVInfo();
  }
  if (asStored == stored) return;

  SetModified(true);
  if (!NeedsPiecesHashRecalc()) SetNeedsPiecesHashRecalc(true);

  FileEntryExtraBuilder builder;
  uint8_t header[PVInfo::kHeaderSize];
  const ByteVector fsMetaBytes = version.fsMeta ? version.fsMeta->Serialize() : ByteVector();
  if (version.type == 0) {
    for (uint32_t part : {ExtraPart::PvHeader, ExtraPart::PvHash, ExtraPart::PvETag,
                          ExtraPart::PvAclId, ExtraPart::PvFSMeta, ExtraPart::PvOTime}) {
      builder.Remove(part);
    }
  } else {
    if (Extra().Has(ExtraPart::RemoteMTime)) builder.SetUInt32(ExtraPart::RemoteMTime, kNoTime);
    if (Extra().Has(ExtraPart::RemoteCTime)) builder.SetUInt32(ExtraPart::RemoteCTime, kNoTime);
    version.ToHeader(header);
    builder.SetBytes(ExtraPart::PvHeader, header, sizeof(header));
    builder.SetBytes(ExtraPart::PvHash, version.GetHash());
    builder.SetText(ExtraPart::PvETag, version.text);
    if (version.ot != 0) builder.SetBytes(ExtraPart::PvOTime, &version.ot, 8);
    if (version.aclId != -1) builder.SetBytes(ExtraPart::PvAclId, &version.aclId, 4);
    if (!fsMetaBytes.empty()) builder.SetBytes(ExtraPart::PvFSMeta, fsMetaBytes);
  }
  builder.Apply(*this);
  const PVInfo::FormatArg text(version, share);
  const PathFmt path = GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: Set new pvinfo for file %O = %O", &share.logTag,
           static_cast<const StringSerializable*>(&path),
           static_cast<const StringSerializable*>(&text));
}

void SyncFileEntry::ClearPVInfo(const ShareContext& share) {
  SetPVInfo(PVInfo(), share);
}
