#include "fs/FSMeta.h"

#include <cstring>

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeadSize = 1 + 4 * 4;

void PutWord(ByteVector& out, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

uint32_t ReadWord(const uint8_t* data) {
  uint32_t value;
  std::memcpy(&value, data, 4);
  return value;
}

}  // namespace

ByteVector FSMeta::Serialize() const {
  ByteVector out;
  if (!present_) return out;
  out.push_back(kVersion);
  PutWord(out, record_.mode);
  PutWord(out, record_.pieces);
  PutWord(out, record_.ctime);
  PutWord(out, record_.mtime);
  const size_t hashLength = record_.hash.size() < 255 ? record_.hash.size() : 255;
  out.push_back(static_cast<uint8_t>(hashLength));
  out.insert(out.end(), record_.hash.begin(), record_.hash.begin() + hashLength);
  const size_t aclCount = record_.aclIds.size() < 255 ? record_.aclIds.size() : 255;
  out.push_back(static_cast<uint8_t>(aclCount));
  for (size_t i = 0; i < aclCount; ++i) PutWord(out, record_.aclIds[i]);
  return out;
}

FSMeta FSMeta::Parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kHeadSize + 2 || data[0] != kVersion) return FSMeta();
  Record record;
  record.mode = ReadWord(data + 1);
  record.pieces = ReadWord(data + 5);
  record.ctime = ReadWord(data + 9);
  record.mtime = ReadWord(data + 13);
  size_t position = kHeadSize;
  const size_t hashLength = data[position++];
  if (position + hashLength + 1 > length) return FSMeta();
  record.hash = ByteVector(data + position, hashLength);
  position += hashLength;
  const size_t aclCount = data[position++];
  if (position + aclCount * 4 != length) return FSMeta();
  for (size_t i = 0; i < aclCount; ++i) record.aclIds.push_back(ReadWord(data + position + i * 4));
  return FSMeta(std::move(record));
}

std::string FSMeta::ToString() const {
  if (!present_) return "fsmeta[]";
  std::string text = "fsmeta[mode:" + std::to_string(record_.mode);
  if (record_.pieces != 0) text += " np:" + std::to_string(record_.pieces);
  if (record_.ctime != kNoTime) text += " ct:" + std::to_string(record_.ctime);
  if (record_.mtime != kNoTime) text += " mt:" + std::to_string(record_.mtime);
  if (!record_.hash.empty()) text += " h:" + record_.hash.ToString();
  for (uint32_t id : record_.aclIds) text += " acl:" + std::to_string(id);
  return text + "]";
}

uint32_t FSMeta::EntryTypeFromMode(uint32_t mode) {
  switch (mode & 0170000) {
    case 0100000:
      return 1;
    case 0040000:
      return 2;
    case 0120000:
      return 3;
    default:
      return 0;
  }
}
