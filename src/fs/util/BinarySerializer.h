#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ByteVector.h"

// Reads a stream of tagged records: the bytes "1SFE" and a zero byte, then
// records of a type byte, a tag byte and a value (type 1: a 32-bit length and
// that many bytes; types 2 to 5: an integer of 1, 2, 4 or 8 bytes), all
// little-endian. Only older folder databases hold such streams; nothing
// writes them any more. The reader does not copy the stream, which must
// outlive it. A value on the thread that reads.
class BinarySerializer {
 public:
  static constexpr uint8_t kTypeBytes = 1;
  static constexpr uint8_t kTypeUInt8 = 2;
  static constexpr uint8_t kTypeUInt16 = 3;
  static constexpr uint8_t kTypeUInt32 = 4;
  static constexpr uint8_t kTypeUInt64 = 5;

  // False for a null stream, one shorter than 6 bytes, or one without the
  // signature.
  bool StartReading(const uint8_t* data, int32_t length);
  // The next record's tag; false at the end of the stream and on a damaged
  // record (both end the read).
  bool ParseNext(uint8_t& tag);

  // The last record's value. A getter of another record type reports a
  // failed assertion and reads nothing (0, empty).
  uint8_t GetRecordType() const { return recordType_; }
  uint32_t GetValueLength() const { return valueLength_; }
  bool GetBytes(void* buffer, size_t length);
  void GetBytes(ByteVector& out);
  ByteVector GetByteVector();
  std::string GetString();
  uint8_t GetUInt8();
  uint16_t GetUInt16();
  uint32_t GetUInt32();
  uint64_t GetUInt64();

 private:
  // The value's bytes when the last record has type; else reports and null.
  const uint8_t* ValueOf(uint8_t type);
  uint64_t ReadInteger(uint8_t type);

  const uint8_t* cursor_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint8_t recordType_ = 0;
  const uint8_t* value_ = nullptr;
  uint32_t valueLength_ = 0;
};
