#include "fs/SyncFileId.h"

#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"

std::string SyncFileId::ToString() const {
  return std::to_string(id_high) + ":" + std::to_string(id_low);
}

SyncFileId SyncFileId::FromBencode(const BencodedDict& dict) {
  SyncFileId id;
  id.id_high = static_cast<uint64_t>(dict.GetInt64("id_high", 0));
  id.id_low = static_cast<uint64_t>(dict.GetInt64("id_low", 0));
  return id;
}

void SyncFileId::WriteBencode(BencStreamWriter& writer) const {
  writer.AddString("id_high").AddLongLong(static_cast<long long>(id_high));
  writer.AddString("id_low").AddLongLong(static_cast<long long>(id_low));
}

void SyncFileId::AppendBinary(ByteVector& buffer) const {
  uint8_t bytes[kSize];
  std::memcpy(bytes, &id_high, 8);
  std::memcpy(bytes + 8, &id_low, 8);
  buffer.insert(buffer.end(), bytes, bytes + kSize);
}

SyncFileId SyncFileId::FromList(const std::vector<int64_t>& values) {
  if (values.size() != 2) ASSERT_FAILED();
  SyncFileId id;
  if (!values.empty()) id.id_high = static_cast<uint64_t>(values[0]);
  if (values.size() > 1) id.id_low = static_cast<uint64_t>(values[1]);
  return id;
}
