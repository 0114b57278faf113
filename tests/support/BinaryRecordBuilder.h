#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A tagged-record stream as older folder databases stored their entries,
// header included, built with the agent's own writer (BinarySerializer), as
// text that tests can cut and join.
class BinaryRecordBuilder {
 public:
  BinaryRecordBuilder();

  BinaryRecordBuilder& Bytes(uint8_t key, std::string_view value);
  BinaryRecordBuilder& UInt8(uint8_t key, uint8_t value);
  BinaryRecordBuilder& UInt32(uint8_t key, uint32_t value);
  BinaryRecordBuilder& UInt64(uint8_t key, uint64_t value);
  // Key 32: the nested stream whose key-1 text is the name.
  BinaryRecordBuilder& Name(std::string_view name);
  // Raw bytes appended as they are, for damaged streams.
  BinaryRecordBuilder& Raw(std::string_view bytes);

  const std::string& Data() const { return data_; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(data_.data()); }
  size_t Size() const { return data_.size(); }

 private:
  std::string data_;
};

// A created entry of type with name, the fields every sound record has.
BinaryRecordBuilder MakeEntryRecord(std::string_view name, uint8_t type);
