/*
 * Checks a tagged binary record format in both directions: the exact bytes that writes append to a
 * ByteVector, and what reading gives back for whole, damaged and mismatched records. A serializer
 * built on a vector writes, while a default-built one reads once StartReading has accepted the
 * header. ParseNext then moves from record to record, and the getters hand out the current value.
 * Expected bytes are spelled out in hex, so a mistake shared by writer and reader would still
 * show. Refused calls are counted through the log lines that hold "assert failed".
 */
#include "fs/util/BinarySerializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/BinaryRecordBuilder.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"

namespace {

// The pointer is good only while the string lives unchanged. Callers pass the length apart, so NUL
// bytes in the text are kept.
const uint8_t* BytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The header and the records that write appends.
ByteVector Stream(const std::function<void(BinarySerializer&)>& write) {
  // The header is put in by hand because a writer adds nothing of its own: the record test below
  // starts from an empty vector and finds only record bytes in it.
  ByteVector stream(BinarySerializer::kHeader, BinarySerializer::kHeaderSize);
  BinarySerializer writer(stream);
  write(writer);
  return stream;
}

TEST(BinarySerializerTest, HeaderIsTheSignatureAndAZeroByte) {
  EXPECT_EQ(ByteVector(BinarySerializer::kHeader, BinarySerializer::kHeaderSize),
            HexBytes("3153464500"));
}

TEST(BinarySerializerTest, WritersAppendTheirRecordBytes) {
  struct Case {
    const char* name;
    std::function<void(BinarySerializer&)> write;
    const char* hex;
  };
  const ByteVector vector = HexBytes("00FF");
  // The explicit length keeps all three bytes. Built from the literal alone, the string would end
  // before the NUL.
  const std::string withNul("a\0b", 3);
  // Each record is a type byte, a tag byte and the value, with numbers stored low byte first.
  // WriteUInt16(1, 0x1234) gives 03, 01, 34 12. Type 1 puts a four-byte length ahead of its bytes,
  // so "abc" under tag 2 is 01, 02, 03 00 00 00, 61 62 63. WriteRaw takes the type and the tag
  // from the caller and adds no length.
  const std::vector<Case> cases = {
      {"uint32", [](BinarySerializer& w) { w.WriteUInt32(7, 1); }, "040701000000"},
      {"text", [](BinarySerializer& w) { w.WriteBytes(2, "abc"); }, "010203000000616263"},
      {"text with a NUL", [&](BinarySerializer& w) { w.WriteBytes(2, std::string_view(withNul)); },
       "010203000000610062"},
      {"pointer and length", [](BinarySerializer& w) { w.WriteBytes(9, "xyz", 2); },
       "0109020000007879"},
      {"byte vector", [&](BinarySerializer& w) { w.WriteBytes(255, vector); }, "01FF0200000000FF"},
      {"empty", [](BinarySerializer& w) { w.WriteBytes(3, ByteVector()); }, "010300000000"},
      {"uint8", [](BinarySerializer& w) { w.WriteUInt8(1, 0xFE); }, "0201FE"},
      {"uint16", [](BinarySerializer& w) { w.WriteUInt16(1, 0x1234); }, "03013412"},
      {"uint64", [](BinarySerializer& w) { w.WriteUInt64(0, 0x0102030405060708ull); },
       "05000807060504030201"},
      {"raw", [](BinarySerializer& w) { w.WriteRaw(9, 4, "\x01\x02", 2); }, "09040102"},
      {"two records",
       [](BinarySerializer& w) {
         w.WriteUInt8(1, 1);
         w.WriteUInt8(2, 2);
       },
       "020101020202"},
  };
  for (const Case& c : cases) {
    ByteVector output;
    BinarySerializer writer(output);
    c.write(writer);
    EXPECT_EQ(output, HexBytes(c.hex)) << c.name;
  }
}

TEST(BinarySerializerTest, WritesThatCannotBeMadeAppendNothing) {
  LogCapture capture;
  // Far shorter than the length claimed for it below. That length, 4294967296, is one more than a
  // 32-bit length field can hold.
  const char buffer[4] = {};
  // One byte is there beforehand, so a refused write that cleared or cut the vector would be
  // noticed as well as one that appended.
  ByteVector output = HexBytes("AA");
  BinarySerializer writer(output);
  writer.WriteBytes(1, nullptr, 3);
  // The cast selects the overload that takes a C string without a length.
  writer.WriteBytes(1, static_cast<const char*>(nullptr));
  writer.WriteRaw(1, 1, nullptr, 3);
  // The length is checked before any byte is read.
  writer.WriteBytes(1, buffer, size_t{0xFFFFFFFFu} + 1);
  EXPECT_EQ(output, HexBytes("AA"));
  // Built without a vector, this serializer has nowhere to write, so both calls are reported
  // instead of carried out.
  BinarySerializer reader;
  reader.WriteUInt32(1, 1);
  reader.WriteBytes(1, "abc");
  size_t reports = 0;
  for (const std::string& line : capture.Lines()) {
    reports += line.find("assert failed") != std::string::npos;
  }
  // Four refused writes on the vector and two on the serializer without one.
  EXPECT_EQ(reports, 6u);
}

TEST(BinarySerializerTest, StartReadingChecksHeaderAndLength) {
  struct Case {
    std::string stream;
    bool accepted;
  };
  // At least one byte must follow the five of the header. Sizes are given explicitly because the
  // header itself ends in a NUL.
  const std::vector<Case> cases = {
      {std::string("1SFE\0", 5), false},     // header alone
      {std::string("1SFE\0\x02", 6), true},  // one byte after it
      {std::string("1SFE\x01\x02", 6), false}, {std::string("2SFE\0\x02", 6), false},
      {std::string("1SF", 3), false},
  };
  for (const Case& c : cases) {
    BinarySerializer reader;
    EXPECT_EQ(reader.StartReading(BytesOf(c.stream), static_cast<int32_t>(c.stream.size())),
              c.accepted)
        << testing::PrintToString(c.stream);
  }
  BinarySerializer reader;
  EXPECT_FALSE(reader.StartReading(nullptr, 10));
  const std::string stream("1SFE\0\x02\x01", 7);
  // Header and following bytes are good here, so only the negative length can be the cause of the
  // refusal.
  EXPECT_FALSE(reader.StartReading(BytesOf(stream), -1));
  uint8_t tag = 0;
  // Capturing starts after the refused starts, so the report found below comes from ParseNext.
  LogCapture capture;
  EXPECT_FALSE(reader.ParseNext(tag));  // no stream to read
  EXPECT_TRUE(capture.Contains("assert failed"));
}

TEST(BinarySerializerTest, ReadsBackWhatTheWriterWrote) {
  const ByteVector stream = Stream([](BinarySerializer& w) {
    w.WriteBytes(2, "abc");
    w.WriteUInt8(3, 0xFE);
    w.WriteUInt16(4, 0x1234);
    w.WriteUInt32(7, 0x89ABCDEF);
    w.WriteUInt64(9, 0x0102030405060708ull);
    w.WriteBytes(10, "");
    w.WriteBytes(11, HexBytes("00FF10"));
  });
  BinarySerializer reader;
  ASSERT_TRUE(reader.StartReading(stream.data(), static_cast<int32_t>(stream.size())));
  uint8_t tag = 0;
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(tag, 2);
  // Old text in the target shows that the getter replaces the string and does not append to it.
  std::string text = "old";
  reader.GetString(text);
  EXPECT_EQ(text, "abc");
  // Reading a value does not use it up. Only ParseNext moves on, so each getter can be asked
  // again.
  EXPECT_EQ(reader.GetString(), "abc");
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(tag, 3);
  char byte = 0;
  reader.GetUInt8(byte);
  // Where char is signed, 0xFE arrives as -2, so it is cast back before comparing.
  EXPECT_EQ(static_cast<uint8_t>(byte), 0xFE);
  EXPECT_EQ(reader.GetUInt8(), 0xFE);
  ASSERT_TRUE(reader.ParseNext(tag));
  uint16_t u16 = 0;
  reader.GetUInt16(u16);
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(reader.ParseNext(tag));
  uint32_t u32 = 0;
  reader.GetUInt32(u32);
  EXPECT_EQ(u32, 0x89ABCDEFu);
  ASSERT_TRUE(reader.ParseNext(tag));
  uint64_t u64 = 0;
  reader.GetUInt64(u64);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(tag, 10);
  ByteVector bytes = HexBytes("01");
  reader.GetBytes(bytes);
  EXPECT_TRUE(bytes.empty());
  // For an empty value a null buffer of length 0 is a match, not an error.
  EXPECT_TRUE(reader.GetBytes(nullptr, 0));
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(reader.GetByteVector(), HexBytes("00FF10"));
  uint8_t buffer[3] = {};
  EXPECT_TRUE(reader.GetBytes(buffer, sizeof(buffer)));
  EXPECT_EQ(ByteVector(buffer, sizeof(buffer)), HexBytes("00FF10"));
  // The end of the stream gives the same false as a damaged record.
  EXPECT_FALSE(reader.ParseNext(tag));
}

TEST(BinarySerializerTest, DamagedRecordsEndTheRead) {
  struct Case {
    std::string tail;
    const char* logged;  // null: nothing logged
  };
  const char* kChunkSize = "BinarySerializer::ParseNext() unable to read chunk size";
  const char* kValue = "BinarySerializer::ParseNext() unable to read int value";
  // Each tail is a type byte, a tag byte and whatever is left of the value.
  // "\x01\x05\x04\x00\x00\x00xyz" announces four bytes and holds three. The length FF FF FF FF
  // tests the bound itself: added to a 32-bit position it could wrap round and seem to fit.
  const std::vector<Case> cases = {
      {std::string("\x02", 1), nullptr},                                 // tag missing
      {std::string("\x01\x05", 2), kChunkSize},                          // no length field
      {std::string("\x01\x05\x03\x00\x00", 5), kChunkSize},              // length field cut short
      {std::string("\x05\x05\x01\x02\x03\x04\x05\x06\x07", 9), kValue},  // 7 of 8 bytes
      {std::string("\x03\x05\x01", 3), kValue},                          // 1 of 2 bytes
      {std::string("\x02\x05", 2), kValue},                              // no byte
      {std::string("\x09\x05\x00", 3), nullptr},                         // unknown type
      {std::string("\x00\x05\x00", 3), nullptr},                         // type 0
      {std::string("\x01\x05\x04\x00\x00\x00xyz", 9), kValue},           // one byte short
      {std::string("\x01\x05\xFF\xFF\xFF\xFF\x00", 7), kValue},          // length past the end
  };
  for (const Case& c : cases) {
    LogCapture capture(0x2);
    // A good record goes first, so the reader is known to work up to the damage and has a current
    // record when it meets it.
    const BinaryRecordBuilder stream = BinaryRecordBuilder().UInt8(1, 1).Raw(c.tail);
    BinarySerializer reader;
    ASSERT_TRUE(reader.StartReading(stream.Bytes(), static_cast<int32_t>(stream.Size())));
    uint8_t tag = 0;
    ASSERT_TRUE(reader.ParseNext(tag));
    EXPECT_FALSE(reader.ParseNext(tag)) << testing::PrintToString(c.tail);
    // Nothing of the damaged record is handed out.
    EXPECT_EQ(reader.GetString(), "") << testing::PrintToString(c.tail);
    EXPECT_EQ(reader.GetUInt64(), 0u);
    if (c.logged != nullptr) {
      EXPECT_TRUE(capture.Contains(c.logged)) << testing::PrintToString(c.tail);
    } else {
      // A missing tag and an unknown type end the read quietly. Only a length or value that is cut
      // short is logged.
      EXPECT_FALSE(capture.Contains("unable to read")) << testing::PrintToString(c.tail);
    }
  }
}

TEST(BinarySerializerTest, GetterOfAnotherTypeReadsNothing) {
  const ByteVector stream = Stream([](BinarySerializer& w) {
    w.WriteUInt8(1, 7);
    w.WriteBytes(2, "abcd");
  });
  BinarySerializer reader;
  ASSERT_TRUE(reader.StartReading(stream.data(), static_cast<int32_t>(stream.size())));
  LogCapture capture;
  uint8_t tag = 0;
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(reader.GetUInt64(), 0u);
  EXPECT_EQ(reader.GetString(), "");
  std::string text = "old";
  reader.GetString(text);
  EXPECT_EQ(text, "");
  ByteVector bytes = HexBytes("01");
  reader.GetBytes(bytes);
  EXPECT_TRUE(bytes.empty());
  char buffer[4];
  EXPECT_FALSE(reader.GetBytes(buffer, sizeof(buffer)));
  // The mismatched getters above left the record in place, so the right one still finds its value.
  EXPECT_EQ(reader.GetUInt8(), 7);
  ASSERT_TRUE(reader.ParseNext(tag));
  // A buffer of another length than the value's.
  char shorter[3] = {'x', 'x', 'x'};
  EXPECT_FALSE(reader.GetBytes(shorter, sizeof(shorter)));
  // A refused read leaves the caller's buffer untouched.
  EXPECT_EQ(std::string(shorter, 3), "xxx");
  EXPECT_EQ(reader.GetUInt32(), 0u);
  EXPECT_EQ(reader.GetString(), "abcd");
  size_t reports = 0;
  for (const std::string& line : capture.Lines()) {
    reports += line.find("assert failed") != std::string::npos;
  }
  // Five mismatched reads on the first record, then the short buffer and GetUInt32 on the second.
  EXPECT_EQ(reports, 7u);
}

}  // namespace
