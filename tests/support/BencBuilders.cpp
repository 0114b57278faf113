#include "support/BencBuilders.h"

#include "util/Bencoding.h"

BencEntity Int(int32_t value) {
  BencEntity entity;
  entity.SetInt(value);
  return entity;
}

BencEntity Int64(int64_t value) {
  BencEntity entity;
  entity.SetInt64(value);
  return entity;
}

BencEntity Bool(bool value) {
  BencEntity entity;
  entity.SetBool(value);
  return entity;
}

BencEntity Double(double value) {
  BencEntity entity;
  entity.SetDouble(value);
  return entity;
}

BencEntity Str(const std::string& text) {
  BencEntity entity;
  entity.SetString(text.data(), text.size());
  return entity;
}

std::vector<std::string> DictKeysInOrder(const ByteVector& bytes) {
  std::vector<std::string> keys;
  if (bytes.empty() || bytes[0] != 'd') return keys;
  const char* at = reinterpret_cast<const char*>(bytes.data()) + 1;
  const char* const end = reinterpret_cast<const char*>(bytes.data()) + bytes.size();
  while (at < end && *at != 'e') {
    BencEntity key;
    BencEntity value;
    at = Bencoding::Parse(at, key, end);
    if (at == nullptr || !key.IsString()) return {};
    keys.push_back(key.GetString());
    at = Bencoding::Parse(at, value, end);
    if (at == nullptr) return {};
  }
  return keys;
}
