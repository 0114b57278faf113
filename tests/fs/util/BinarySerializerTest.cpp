#include "fs/util/BinarySerializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/BinaryRecordBuilder.h"

namespace {

const uint8_t* BytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(BinarySerializerTest, StartReadingChecksSignatureAndLength) {
  struct Case {
    std::string stream;
    bool accepted;
  };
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
}

TEST(BinarySerializerTest, ReadsEachRecordTypeInOrder) {
  const BinaryRecordBuilder stream = BinaryRecordBuilder()
                                         .Bytes(2, "abc")
                                         .UInt8(3, 0xFE)
                                         .Raw(std::string("\x03\x04\x34\x12", 4))
                                         .UInt32(7, 1)
                                         .UInt64(9, 0x0102030405060708ull)
                                         .Bytes(10, "");
  BinarySerializer reader;
  ASSERT_TRUE(reader.StartReading(stream.Bytes(), static_cast<int32_t>(stream.Size())));
  uint8_t tag = 0;
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(tag, 2);
  EXPECT_EQ(reader.GetString(), "abc");
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(reader.GetUInt8(), 0xFE);
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(tag, 4);
  EXPECT_EQ(reader.GetUInt16(), 0x1234);
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(reader.GetUInt32(), 1u);
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(reader.GetUInt64(), 0x0102030405060708ull);
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(tag, 10);
  EXPECT_TRUE(reader.GetByteVector().empty());
  EXPECT_FALSE(reader.ParseNext(tag));
}

TEST(BinarySerializerTest, DamagedRecordsEndTheRead) {
  const std::vector<std::string> tails = {
      std::string("\x02", 1),                                  // tag missing
      std::string("\x01\x05\x03\x00\x00", 5),                  // length field cut short
      std::string("\x05\x05\x01\x02\x03\x04\x05\x06\x07", 9),  // 7 of 8 bytes
      std::string("\x09\x05\x00", 3),                          // unknown type
      std::string("\x01\x05\xFF\xFF\xFF\xFF\x00", 7),          // length past the end
  };
  for (const std::string& tail : tails) {
    const BinaryRecordBuilder stream = BinaryRecordBuilder().Raw(tail);
    BinarySerializer reader;
    ASSERT_TRUE(reader.StartReading(stream.Bytes(), static_cast<int32_t>(stream.Size())));
    uint8_t tag = 0;
    EXPECT_FALSE(reader.ParseNext(tag)) << testing::PrintToString(tail);
  }
}

TEST(BinarySerializerTest, GetterOfAnotherTypeReadsNothing) {
  const BinaryRecordBuilder stream = BinaryRecordBuilder().UInt8(1, 7);
  BinarySerializer reader;
  ASSERT_TRUE(reader.StartReading(stream.Bytes(), static_cast<int32_t>(stream.Size())));
  uint8_t tag = 0;
  ASSERT_TRUE(reader.ParseNext(tag));
  EXPECT_EQ(reader.GetUInt64(), 0u);
  EXPECT_EQ(reader.GetString(), "");
  char buffer[4];
  EXPECT_FALSE(reader.GetBytes(buffer, sizeof(buffer)));
  EXPECT_EQ(reader.GetUInt8(), 7);
}

}  // namespace
