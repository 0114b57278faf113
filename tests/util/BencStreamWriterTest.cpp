#include "util/BencStreamWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "fs/util/GuardedFile.h"
#include "fs/util/OsFile.h"
#include "net/util/SockAddr.h"
#include "support/TempFolder.h"
#include "util/Bencoding.h"

namespace {

std::string Text(const BencStreamWriter& writer) {
  ByteVector bytes;
  writer.AppendTo(bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(BencStreamWriterTest, TokensSpellTheSameBytesAsTheValueSerialiser) {
  BencEntity value(BENC_DICT);
  BencEntity list(BENC_LIST);
  list.AsList().AppendInt64(-3);
  list.AsList().AppendString("");
  value.AsDict().InsertInt64("big", std::numeric_limits<int64_t>::max());
  value.AsDict().InsertString("bin", std::string("a\0b", 3));
  value.AsDict().InsertCopy("list", list);
  value.AsDict().InsertInt64("small", std::numeric_limits<int32_t>::min());

  BencStreamWriter inner;
  inner.AddInt(1);
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart)
      .AddString("big")
      .AddInt64(std::numeric_limits<int64_t>::max())
      .AddString("bin")
      .AddBytes("a\0b", 3)
      .AddString("list")
      .AddToken(BencStreamWriter::kListStart)
      .AddLongLong(-3)
      .AddBytes("", 0)
      .AddToken(BencStreamWriter::kListEnd)
      .AddString("small")
      .AddInt(std::numeric_limits<int32_t>::min())
      .AddToken(BencStreamWriter::kDictEnd);
  EXPECT_EQ(Text(writer), Text(Bencoding::Serialize(value)));

  BencStreamWriter whole;
  whole.AddEntity(value);
  EXPECT_EQ(Text(whole), Text(writer));
}

TEST(BencStreamWriterTest, ScalarsAndNestedWriters) {
  const uint8_t v6[SockAddr::kAddressSize] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0, 0, 0, 1};
  BencStreamWriter inner;
  inner.AddToken(BencStreamWriter::kListStart).AddInt(5).AddToken(BencStreamWriter::kListEnd);
  BencStreamWriter writer;
  writer.AddString("")
      .AddInt(-42)
      .AddUInt64(std::numeric_limits<uint64_t>::max())
      .AddByteVector(ByteVector("xy", 2))
      .AppendRaw("raw", 3)
      .AddWriter(inner)
      .AddAddress(SockAddr(0x7F000001, 0x1F90))
      .AddAddress(SockAddr(v6, 80));
  static const char kExpected[] =
      "0:i-42ei18446744073709551615e2:xyraw5:li5ee6:\x7F\0\0\x01\x1F\x90"
      "18:\x20\x01\x0D\xB8\0\0\0\0\0\0\0\0\0\0\0\x01\0\x50";
  EXPECT_EQ(Text(writer), std::string(kExpected, sizeof(kExpected) - 1));
  // A negative length is a caller's mistake: nothing is written.
  const std::string before = Text(writer);
  writer.AppendRaw("x", -1).AddBytes("x", -1);
  EXPECT_EQ(Text(writer), before);
}

TEST(BencStreamWriterTest, ErrorWithholdsTheBytes) {
  BencStreamWriter failed;
  failed.AddToken(BencStreamWriter::kDictStart).AddToken(BencStreamWriter::kDictEnd);
  failed.SetError(-7);
  ByteVector out("old", 3);
  EXPECT_EQ(failed.CopyTo(out), -7);
  EXPECT_EQ(Text(out), "old");
  EXPECT_TRUE(failed.TakeBuffer().empty());
  EXPECT_EQ(Text(failed), "de");

  BencStreamWriter outer;
  outer.AddInt(1).AddWriter(failed);
  EXPECT_EQ(outer.GetError(), -7);
  EXPECT_EQ(Text(outer), "i1e");

  TempFolder folder;
  int error = 0;
  EXPECT_FALSE(failed.SaveToFile(folder / "state", &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_TRUE(ListNames(folder.Path()).empty());
}

TEST(BencStreamWriterTest, TakeBufferEmptiesTheWriter) {
  BencStreamWriter writer;
  EXPECT_GE(writer.TakeBuffer().capacity(), BencStreamWriter::kInitialReserve);
  writer.AddInt(9);
  EXPECT_EQ(Text(writer.TakeBuffer()), "i9e");
  EXPECT_TRUE(writer.TakeBuffer().empty());
  ByteVector out("old", 3);
  EXPECT_EQ(writer.CopyTo(out), 0);
  EXPECT_TRUE(out.empty());
  // Growth beyond the reservation keeps every byte.
  const std::string chunk(100000, 'z');
  for (int i = 0; i < 30; ++i) writer.AppendRaw(chunk.data(), static_cast<int32_t>(chunk.size()));
  EXPECT_EQ(writer.TakeBuffer().size(), 3000000u);
}

TEST(BencStreamWriterTest, Sha1OfTheContent) {
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart).AddString("age").AddInt(7);
  writer.AddToken(BencStreamWriter::kDictEnd);
  // SHA-1 of "d3:agei7ee", worked out apart from the code under test.
  EXPECT_EQ(writer.Sha1().ToString(), "F2D14F06A8B6B28C605F7F49986E30FD6329B9F0");
  writer.SetError(1);
  EXPECT_EQ(writer.Sha1().size(), 20u);
}

TEST(BencStreamWriterTest, SavedFileLoadsBack) {
  TempFolder folder;
  const std::string path = folder / "history.dat";
  BencStreamWriter first;
  first.AddEntity(BencEntity(BENC_DICT));
  ASSERT_TRUE(first.SaveToFile(path));

  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart)
      .AddString("events")
      .AddToken(BencStreamWriter::kListStart)
      .AddInt64(1700000000123)
      .AddToken(BencStreamWriter::kListEnd)
      .AddToken(BencStreamWriter::kDictEnd);
  ASSERT_TRUE(writer.SaveToFile(path));
  BencEntity loaded(BENC_DICT);
  EXPECT_EQ(LoadGuardedBencodedFile(path, loaded), kGuardedLoaded);
  EXPECT_EQ(loaded.ToJson(), R"({"events":[1700000000123]})");
  EXPECT_EQ(PermissionBits(path), 0600);
  EXPECT_TRUE(OsFile::Exists((path + ".old").c_str()));

  // A list is refused and the saved dictionary stays.
  BencStreamWriter list;
  list.AddToken(BencStreamWriter::kListStart).AddToken(BencStreamWriter::kListEnd);
  EXPECT_FALSE(list.SaveToFile(path));
  BencEntity again(BENC_DICT);
  EXPECT_EQ(LoadGuardedBencodedFile(path, again), kGuardedLoaded);
  EXPECT_TRUE(again.Equals(loaded));
}

}  // namespace
