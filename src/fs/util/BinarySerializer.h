#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/ByteVector.h"

// Writes and reads a stream of tagged records: the header "1SFE" and a zero
// byte, then records of a type byte, a tag byte and a value (type 1: a 32-bit
// length and that many bytes; types 2 to 5: an integer of 1, 2, 4 or 8
// bytes), all little-endian. Older folder databases kept their entries in
// such streams; the agent reads them when it upgrades those tables.
//
// A writer appends records to a vector it does not own (the header is the
// caller's to put first: kHeader). A reader does not copy the stream, which
// must outlive it, and treats it as outside input: every length is checked
// against the bytes left, and a damaged record ends the read. A value used by
// one thread at a time.
class BinarySerializer {
 public:
  static constexpr uint8_t kTypeBytes = 1;
  static constexpr uint8_t kTypeUInt8 = 2;
  static constexpr uint8_t kTypeUInt16 = 3;
  static constexpr uint8_t kTypeUInt32 = 4;
  static constexpr uint8_t kTypeUInt64 = 5;
  static constexpr size_t kHeaderSize = 5;
  static constexpr uint8_t kHeader[kHeaderSize] = {'1', 'S', 'F', 'E', 0};

  // A reader.
  BinarySerializer() = default;
  // A writer appending to output, which must outlive it.
  explicit BinarySerializer(ByteVector& output) : output_(&output) {}

  // Each appends one record. A writer without output, a byte string over
  // 0xFFFFFFFF bytes or a null pointer with a length reports a failed
  // assertion and appends nothing.
  void WriteBytes(uint8_t tag, const void* data, size_t length);
  void WriteBytes(uint8_t tag, const ByteVector& bytes);
  void WriteBytes(uint8_t tag, std::string_view text);
  // Without its NUL.
  void WriteBytes(uint8_t tag, const char* text);
  // The type byte, the tag and the bytes as they are, without a length.
  void WriteRaw(uint8_t type, uint8_t tag, const void* data, size_t length);
  void WriteUInt8(uint8_t tag, uint8_t value);
  void WriteUInt16(uint8_t tag, uint16_t value);
  void WriteUInt32(uint8_t tag, uint32_t value);
  void WriteUInt64(uint8_t tag, uint64_t value);

  // False for a null stream, one shorter than 6 bytes, or one without the
  // header.
  bool StartReading(const uint8_t* data, int32_t length);
  // The next record's tag; false at the end of the stream and on a damaged
  // record (both end the read).
  bool ParseNext(uint8_t& tag);

  // The last record's value. A getter of another record type, or GetBytes
  // into a buffer of another length, reports a failed assertion and reads
  // nothing (0, empty).
  uint8_t GetRecordType() const { return recordType_; }
  uint32_t GetValueLength() const { return valueLength_; }
  bool GetBytes(void* buffer, size_t length);
  void GetBytes(ByteVector& out);
  ByteVector GetByteVector();
  void GetString(std::string& out);
  std::string GetString();
  uint8_t GetUInt8();
  uint16_t GetUInt16();
  uint32_t GetUInt32();
  uint64_t GetUInt64();
  void GetUInt8(char& out) { out = static_cast<char>(GetUInt8()); }
  void GetUInt16(uint16_t& out) { out = GetUInt16(); }
  void GetUInt32(uint32_t& out) { out = GetUInt32(); }
  void GetUInt64(uint64_t& out) { out = GetUInt64(); }

 private:
  // The output when there is one; else reports and null.
  ByteVector* Output();
  void WriteInteger(uint8_t type, uint8_t tag, uint64_t value, size_t width);
  // The value's bytes when the last record has type; else reports and null.
  const uint8_t* ValueOf(uint8_t type);
  uint64_t ReadInteger(uint8_t type);

  ByteVector* output_ = nullptr;
  const uint8_t* cursor_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint8_t recordType_ = 0;
  const uint8_t* value_ = nullptr;
  uint32_t valueLength_ = 0;
};
