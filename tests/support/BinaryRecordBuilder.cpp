#include "support/BinaryRecordBuilder.h"

#include "fs/util/BinarySerializer.h"
#include "util/ByteVector.h"

namespace {

// The records that write appends through the agent's own writer, as text.
template <typename Write>
std::string Records(Write write) {
  ByteVector output;
  BinarySerializer writer(output);
  write(writer);
  return std::string(output.begin(), output.end());
}

}  // namespace

BinaryRecordBuilder::BinaryRecordBuilder()
    : data_(reinterpret_cast<const char*>(BinarySerializer::kHeader),
            BinarySerializer::kHeaderSize) {}

BinaryRecordBuilder& BinaryRecordBuilder::Bytes(uint8_t key, std::string_view value) {
  data_ += Records([&](BinarySerializer& writer) { writer.WriteBytes(key, value); });
  return *this;
}

BinaryRecordBuilder& BinaryRecordBuilder::UInt8(uint8_t key, uint8_t value) {
  data_ += Records([&](BinarySerializer& writer) { writer.WriteUInt8(key, value); });
  return *this;
}

BinaryRecordBuilder& BinaryRecordBuilder::UInt32(uint8_t key, uint32_t value) {
  data_ += Records([&](BinarySerializer& writer) { writer.WriteUInt32(key, value); });
  return *this;
}

BinaryRecordBuilder& BinaryRecordBuilder::UInt64(uint8_t key, uint64_t value) {
  data_ += Records([&](BinarySerializer& writer) { writer.WriteUInt64(key, value); });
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
