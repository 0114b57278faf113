#include "support/BinaryRecordBuilder.h"

BinaryRecordBuilder& BinaryRecordBuilder::Bytes(uint8_t key, std::string_view value) {
  data_ += '\x01';
  data_ += static_cast<char>(key);
  const auto length = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) data_ += static_cast<char>(length >> (8 * i));
  data_.append(value);
  return *this;
}

BinaryRecordBuilder& BinaryRecordBuilder::Integer(uint8_t type, uint8_t key, uint64_t value,
                                                  size_t width) {
  data_ += static_cast<char>(type);
  data_ += static_cast<char>(key);
  for (size_t i = 0; i < width; ++i) data_ += static_cast<char>(value >> (8 * i));
  return *this;
}

BinaryRecordBuilder& BinaryRecordBuilder::Name(std::string_view name) {
  return Bytes(32, BinaryRecordBuilder().Bytes(1, name).Data());
}

BinaryRecordBuilder& BinaryRecordBuilder::Raw(std::string_view bytes) {
  data_.append(bytes);
  return *this;
}

BinaryRecordBuilder MakeEntryRecord(std::string_view name, uint8_t type) {
  BinaryRecordBuilder record;
  record.Name(name).UInt8(4, type).UInt8(2, 1);
  return record;
}
