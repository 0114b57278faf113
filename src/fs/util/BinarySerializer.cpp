#include "fs/util/BinarySerializer.h"

#include <cstring>

#include "logging/Log.h"

namespace {

constexpr uint8_t kSignature[5] = {'1', 'S', 'F', 'E', 0};

}  // namespace

bool BinarySerializer::StartReading(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 6 || std::memcmp(data, kSignature, sizeof(kSignature)) != 0) {
    return false;
  }
  cursor_ = data + sizeof(kSignature);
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
  value_ = nullptr;
  if (cursor_ == end_) return false;
  recordType_ = *cursor_++;
  if (cursor_ == end_) return false;
  tag = *cursor_++;
  switch (recordType_) {
    case kTypeBytes:
      if (end_ - cursor_ < 4) {
        ASSERT_FAILED();
        LogDebug(2, "BinarySerializer::%S() unable to read chunk size", "ParseNext");
        return false;
      }
      std::memcpy(&valueLength_, cursor_, 4);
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
  if (static_cast<uint64_t>(end_ - cursor_) < valueLength_) {
    ASSERT_FAILED();
    LogDebug(2, "BinarySerializer::%S() unable to read int value", "ParseNext");
    return false;
  }
  value_ = cursor_;
  cursor_ += valueLength_;
  return true;
}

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

std::string BinarySerializer::GetString() {
  const uint8_t* value = ValueOf(kTypeBytes);
  if (value == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(value), valueLength_);
}

uint64_t BinarySerializer::ReadInteger(uint8_t type) {
  const uint8_t* value = ValueOf(type);
  if (value == nullptr) return 0;
  uint64_t result = 0;
  // Little-endian on every host we build for.
  std::memcpy(&result, value, valueLength_);
  return result;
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
