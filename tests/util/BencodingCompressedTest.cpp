// The packet writers and the zlib-compressed form, with python3's zlib as the
// reference implementation of the stream format.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

std::string Written(const BencEntity& value) {
  const ByteVector bytes = Bencoding::Serialize(value);
  return std::string(bytes.begin(), bytes.end());
}

std::string Bytes(const PacketSpan& span) {
  return std::string(reinterpret_cast<const char*>(span.data), span.length);
}

// A zlib stream of content, as zlib's one-call compressor writes it.
std::string Compress(const std::string& content, int level = Z_DEFAULT_COMPRESSION) {
  uLongf length = compressBound(content.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(content.data()), content.size(), level),
            Z_OK);
  out.resize(length);
  return out;
}

BencEntity ParseCompressed(const std::string& stream, size_t bound = 1 << 24) {
  BencEntity out;
  out.SetString("earlier");
  Bencoding::ParseCompressed(out, stream.data(), stream.size(), bound);
  return out;
}

// A document of size bytes or more: dictionaries of random bytes (which
// compress badly, so the compressed form grows its block too).
BencEntity Document(size_t size, uint32_t seed = 1) {
  std::mt19937 random(seed);
  BencEntity list(BENC_LIST);
  size_t written = 2;
  for (int i = 0; written < size; ++i) {
    std::string bytes(static_cast<size_t>(random() % 300), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    BencodedDict* dict = list.AppendDict();
    dict->InsertString("data", bytes);
    dict->InsertInt64("n", -static_cast<int64_t>(random()) * 1000003);
    written += bytes.size() + 40;
  }
  return list;
}

std::string ReadCompressedFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteCompressedFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- SerializeReserved ----

TEST(SerializeReserved, LeavesTheHeadroomInFrontOfTheBencodedBytes) {
  BencEntity dict(BENC_DICT);
  dict.InsertString("q", "ping");
  dict.InsertInt("t", 7);
  const PacketSpan span = Bencoding::SerializeReserved(dict, 1024, 44);
  EXPECT_EQ(span.data - span.owner.data(), 84);
  EXPECT_EQ(span.owner.kind(), Memory::ArenaSpan::kHeap);
  EXPECT_EQ(span.owner.low(), 84u + 1024u);
  EXPECT_EQ(Bytes(span), Written(dict));
}

TEST(SerializeReserved, GrowsByDoublingAndKeepsTheHeadroom) {
  const BencEntity document = Document(5000);
  const std::string expected = Written(document);
  const PacketSpan span = Bencoding::SerializeReserved(document, 16, 4);
  EXPECT_EQ(span.data - span.owner.data(), 44);
  EXPECT_EQ(Bytes(span), expected);
  size_t capacity = 16;
  while (capacity < expected.size()) capacity *= 2;
  EXPECT_EQ(span.owner.low(), 44 + capacity);
}

// ---- The compressed form ----

TEST(SerializeCompressed, WritesAZlibStreamBehindTheHeadroom) {
  TempFolder folder;
  const BencEntity values[] = {Document(10), Document(100000)};
  for (const BencEntity& value : values) {
    const PacketSpan span = Bencoding::SerializeCompressed(value, 1024, 64);
    EXPECT_EQ(span.data - span.owner.data(), 64);
    EXPECT_EQ(span.owner.kind(), Memory::ArenaSpan::kHeap);
    EXPECT_GE(span.owner.low(), 64 + span.length);

    WriteCompressedFile((folder / "stream"), Bytes(span));
    ASSERT_EQ(
        RunProgramToFile({"python3", "-c",
                    "import sys, zlib; "
                    "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], 'rb').read()))",
                    (folder / "stream")},
                   (folder / "content")),
        0);
    EXPECT_EQ(ReadCompressedFile((folder / "content")), Written(value));
  }
}

TEST(ParseCompressed, ReadsWhatPythonsZlibWritesAtEveryLevel) {
  TempFolder folder;
  const BencEntity value = Document(20000, 7);
  WriteCompressedFile((folder / "content"), Written(value));
  for (int level : {0, 1, 6, 9}) {
    ASSERT_EQ(RunProgramToFile({"python3", "-c",
                          "import sys, zlib; sys.stdout.buffer.write(zlib.compress("
                          "open(sys.argv[1], 'rb').read(), int(sys.argv[2])))",
                          (folder / "content"), std::to_string(level)},
                         (folder / "stream")),
              0);
    const BencEntity back = ParseCompressed(ReadCompressedFile((folder / "stream")));
    EXPECT_TRUE(back.Equals(value)) << level;
  }
}

TEST(ParseCompressed, RoundTripsWithOwnedStrings) {
  BencEntity value = Document(3000);
  BencEntity view;
  view.SetStringView("borrowed", 8);
  value.Append(std::move(view));
  value.Append(BencEntity(BENC_DICT));
  const PacketSpan span = Bencoding::SerializeCompressed(value, 1024, 44);
  BencEntity back;
  Bencoding::ParseCompressed(back, span.data, span.length, 1 << 20);
  ASSERT_TRUE(back.Equals(value));
  EXPECT_EQ(back.ElementAt(back.GetCount() - 2)->GetKind(), BENC_STR);
  EXPECT_EQ(back.GetDict(0)->Find("data")->GetKind(), BENC_STR);
}

TEST(ParseCompressed, TokensThatStraddleTheWindowAreReadWhole) {
  // A filler string moves the tokens after it across every position of the
  // 1024-byte window's end.
  for (size_t filler = 960; filler < 1060; ++filler) {
    const std::string content = "ld" + std::to_string(filler) + ":" + std::string(filler, 'k') +
                                "i-9223372036854775808e0000000000000040:" + std::string(40, 'v') +
                                "i7ee2000:" + std::string(2000, 's') + "i-1234567890123456789ee";
    BencEntity flat;
    ASSERT_TRUE(Bencoding::ParseAll(content.data(), content.size(), flat)) << filler;
    const BencEntity back = ParseCompressed(Compress(content));
    EXPECT_TRUE(back.Equals(flat)) << filler;
  }
  // The 13-character rule needs the token whole too.
  for (size_t filler = 1000; filler < 1030; ++filler) {
    const std::string content =
        "l" + std::to_string(filler) + ":" + std::string(filler, 'k') + "i12345678901234:e";
    BencEntity flat;
    ASSERT_TRUE(Bencoding::ParseAll(content.data(), content.size(), flat));
    EXPECT_TRUE(ParseCompressed(Compress(content)).Equals(flat)) << filler;
  }
}

TEST(ParseCompressed, OnlyAWholeUndamagedStreamWithinTheBoundGivesAValue) {
  const std::string content = Written(Document(1500, 3));
  const std::string stream = Compress(content);
  EXPECT_TRUE(ParseCompressed(stream, content.size()).IsList());
  EXPECT_TRUE(ParseCompressed(stream, SIZE_MAX).IsList());
  EXPECT_EQ(ParseCompressed(stream, content.size() - 1).GetKind(), BENC_NONE);
  // The first value is taken, yet the content after it still counts.
  const std::string trailing = Compress("i1e" + std::string(5000, 'x'));
  EXPECT_EQ(ParseCompressed(trailing).GetInt64(0), 1);
  EXPECT_EQ(ParseCompressed(trailing, 100).GetKind(), BENC_NONE);

  for (size_t length = 0; length < stream.size(); ++length) {
    EXPECT_EQ(ParseCompressed(stream.substr(0, length)).GetKind(), BENC_NONE) << length;
  }
  const BencEntity whole = ParseCompressed(stream);
  for (size_t position = 0; position < stream.size(); ++position) {
    std::string damaged = stream;
    damaged[position] = static_cast<char>(damaged[position] ^ 0x21);
    const BencEntity read = ParseCompressed(damaged);
    EXPECT_TRUE(read.GetKind() == BENC_NONE || read.Equals(whole)) << position;
  }
}

TEST(ParseCompressed, EmptyContentIsNoValueAndEverythingElseFails) {
  BencEntity out;
  out.SetString("earlier");
  const std::string empty = Compress("");
  EXPECT_EQ(&Bencoding::ParseCompressed(out, empty.data(), empty.size(), 0), &out);
  EXPECT_EQ(out.GetKind(), BENC_NONE);

  const std::string failures[] = {
      std::string(),
      "not zlib at all",
      Compress("d1:ai1e"),
      Compress("4294967295:abc"),
      Compress("l" + std::string(600, 'l')),
      // A number token longer than the whole window.
      Compress("i" + std::string(2000, '0') + "7e"),
  };
  for (const std::string& stream : failures) {
    EXPECT_EQ(ParseCompressed(stream, SIZE_MAX).GetKind(), BENC_NONE);
  }
}

}  // namespace
