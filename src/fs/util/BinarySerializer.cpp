/*
 * Turns tagged records into bytes and back. Writing adds each record to the end of the caller's
 * vector, and arguments are checked before the first byte is pushed, so a refused call leaves no
 * half record. Reading starts with StartReading; each ParseNext then steps over one record and
 * keeps its type, start and length, and the getters read that value straight from the caller's
 * stream until the next ParseNext.
 */
#include "fs/util/BinarySerializer.h"

#include <cstring>

#include "logging/Log.h"

namespace {

// The longest byte string a record's 32-bit length can carry.
constexpr size_t kMaxBytesLength = 0xFFFFFFFFu;

// Lowest byte first, whatever the machine's own order: value 0x0102 with width 4 appends 02 01 00
// 00. Bytes of value above width are dropped without notice, so width must cover the value.
void AppendLittleEndian(ByteVector& output, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) output.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendBytes(ByteVector& output, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (length != 0) output.insert(output.end(), bytes, bytes + length);
}

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  // The cast to 64 bits comes before the shift: a uint8_t is promoted to int, and shifting that by
  // 32 or more is undefined.
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

ByteVector* BinarySerializer::Output() {
  if (output_ == nullptr) ASSERT_FAILED();
  return output_;
}

void BinarySerializer::WriteBytes(uint8_t tag, const void* data, size_t length) {
  ByteVector* output = Output();
  if (output == nullptr) return;
  if (length > kMaxBytesLength || (data == nullptr && length != 0)) {
    ASSERT_FAILED();
    return;
  }
  // Tag 7 with the text "ab" becomes 01 07 02 00 00 00 61 62.
  output->push_back(kTypeBytes);
  output->push_back(tag);
  AppendLittleEndian(*output, length, 4);
  AppendBytes(*output, data, length);
}

void BinarySerializer::WriteBytes(uint8_t tag, const ByteVector& bytes) {
  WriteBytes(tag, bytes.data(), bytes.size());
}

void BinarySerializer::WriteBytes(uint8_t tag, std::string_view text) {
  WriteBytes(tag, text.data(), text.size());
}

void BinarySerializer::WriteBytes(uint8_t tag, const char* text) {
  if (text == nullptr) {
    ASSERT_FAILED();
    return;
  }
  WriteBytes(tag, std::string_view(text));
}

// The caller answers for the layout, because ParseNext finds a record's end from its type. With
// kTypeUInt16 and 3 bytes, the third byte would be read as the type of the next record.
void BinarySerializer::WriteRaw(uint8_t type, uint8_t tag, const void* data, size_t length) {
  ByteVector* output = Output();
  if (output == nullptr) return;
  if (data == nullptr && length != 0) {
    ASSERT_FAILED();
    return;
  }
  output->push_back(type);
  output->push_back(tag);
  AppendBytes(*output, data, length);
}

void BinarySerializer::WriteInteger(uint8_t type, uint8_t tag, uint64_t value, size_t width) {
  ByteVector* output = Output();
  if (output == nullptr) return;
  output->push_back(type);
  output->push_back(tag);
  AppendLittleEndian(*output, value, width);
}

void BinarySerializer::WriteUInt8(uint8_t tag, uint8_t value) {
  WriteInteger(kTypeUInt8, tag, value, 1);
}

void BinarySerializer::WriteUInt16(uint8_t tag, uint16_t value) {
  WriteInteger(kTypeUInt16, tag, value, 2);
}

void BinarySerializer::WriteUInt32(uint8_t tag, uint32_t value) {
  WriteInteger(kTypeUInt32, tag, value, 4);
}

void BinarySerializer::WriteUInt64(uint8_t tag, uint64_t value) {
  WriteInteger(kTypeUInt64, tag, value, 8);
}

bool BinarySerializer::StartReading(const uint8_t* data, int32_t length) {
  // The length test stands before memcmp so that a short stream is not read past its end. Six is
  // the header and one more byte, so a bare header is refused.
  if (data == nullptr || length < 6 || std::memcmp(data, kHeader, kHeaderSize) != 0) {
    return false;
  }
  cursor_ = data + kHeaderSize;
  end_ = data + length;
  value_ = nullptr;
  valueLength_ = 0;
  return true;
}

bool BinarySerializer::ParseNext(uint8_t& tag) {
  if (cursor_ == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  // Cleared first, so that after a failed step the getters report and give nothing instead of the
  // previous record's value.
  value_ = nullptr;
  if (cursor_ == end_) return false;
  recordType_ = *cursor_++;
  // A type byte with no tag after it ends the read without a failed assertion, like the clean end
  // above.
  if (cursor_ == end_) return false;
  tag = *cursor_++;
  switch (recordType_) {
    case kTypeBytes:
      if (end_ - cursor_ < 4) {
        ASSERT_FAILED();
        LogDebug(LogCategory::kFiles, "BinarySerializer::%S() unable to read chunk size",
                 "ParseNext");
        return false;
      }
      valueLength_ = static_cast<uint32_t>(ReadLittleEndian(cursor_, 4));
      cursor_ += 4;
      break;
    case kTypeUInt8:
      valueLength_ = 1;
      break;
    case kTypeUInt16:
      valueLength_ = 2;
      break;
    case kTypeUInt32:
      valueLength_ = 4;
      break;
    case kTypeUInt64:
      valueLength_ = 8;
      break;
    default:
      ASSERT_FAILED();
      return false;
  }
  // Compares with the bytes left instead of moving cursor_ first, since a pointer beyond the end
  // is undefined. With 10 bytes left a length of 11 fails; 10 passes and leaves cursor_ at end_.
  if (static_cast<uint64_t>(end_ - cursor_) < valueLength_) {
    ASSERT_FAILED();
    LogDebug(LogCategory::kFiles, "BinarySerializer::%S() unable to read int value", "ParseNext");
    return false;
  }
  value_ = cursor_;
  cursor_ += valueLength_;
  return true;
}

// An empty byte string passes: value_ then points into the stream with valueLength_ 0, so null
// means failure only.
const uint8_t* BinarySerializer::ValueOf(uint8_t type) {
  if (value_ == nullptr || recordType_ != type) {
    ASSERT_FAILED();
    return nullptr;
  }
  return value_;
}

bool BinarySerializer::GetBytes(void* buffer, size_t length) {
  const uint8_t* value = ValueOf(kTypeBytes);
  if (value == nullptr) return false;
  if (length != valueLength_) {
    ASSERT_FAILED();
    return false;
  }
  if (length != 0) std::memcpy(buffer, value, length);
  return true;
}

void BinarySerializer::GetBytes(ByteVector& out) {
  const uint8_t* value = ValueOf(kTypeBytes);
  if (value == nullptr) {
    out.clear();
    return;
  }
  out.assign(value, value + valueLength_);
}

ByteVector BinarySerializer::GetByteVector() {
  ByteVector out;
  GetBytes(out);
  return out;
}

void BinarySerializer::GetString(std::string& out) {
  const uint8_t* value = ValueOf(kTypeBytes);
  if (value == nullptr) {
    out.clear();
    return;
  }
  out.assign(reinterpret_cast<const char*>(value), valueLength_);
}

std::string BinarySerializer::GetString() {
  std::string out;
  GetString(out);
  return out;
}

uint64_t BinarySerializer::ReadInteger(uint8_t type) {
  const uint8_t* value = ValueOf(type);
  if (value == nullptr) return 0;
  // The type has matched, so valueLength_ is the width ParseNext set for it and the getters'
  // narrowing casts lose nothing.
  return ReadLittleEndian(value, valueLength_);
}

uint8_t BinarySerializer::GetUInt8() {
  return static_cast<uint8_t>(ReadInteger(kTypeUInt8));
}

uint16_t BinarySerializer::GetUInt16() {
  return static_cast<uint16_t>(ReadInteger(kTypeUInt16));
}

uint32_t BinarySerializer::GetUInt32() {
  return static_cast<uint32_t>(ReadInteger(kTypeUInt32));
}

uint64_t BinarySerializer::GetUInt64() {
  return ReadInteger(kTypeUInt64);
}
