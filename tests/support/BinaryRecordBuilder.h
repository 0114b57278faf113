#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes a tagged-record stream as older folder databases stored their
// entries: the signature "1SFE" and a zero byte, then each record as a type
// byte, a key byte and the value, little-endian.
class BinaryRecordBuilder {
 public:
  BinaryRecordBuilder() : data_("1SFE", 4) { data_ += '\0'; }

  BinaryRecordBuilder& Bytes(uint8_t key, std::string_view value);
  BinaryRecordBuilder& UInt8(uint8_t key, uint8_t value) { return Integer(2, key, value, 1); }
  BinaryRecordBuilder& UInt32(uint8_t key, uint32_t value) { return Integer(4, key, value, 4); }
  BinaryRecordBuilder& UInt64(uint8_t key, uint64_t value) { return Integer(5, key, value, 8); }
  // Key 32: the nested stream whose key-1 text is the name.
  BinaryRecordBuilder& Name(std::string_view name);
  // Raw bytes appended as they are, for damaged streams.
  BinaryRecordBuilder& Raw(std::string_view bytes);

  const std::string& Data() const { return data_; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(data_.data()); }
  size_t Size() const { return data_.size(); }

 private:
  BinaryRecordBuilder& Integer(uint8_t type, uint8_t key, uint64_t value, size_t width);

  std::string data_;
};

// A created entry of type with name, the fields every sound record has.
BinaryRecordBuilder MakeEntryRecord(std::string_view name, uint8_t type);
