// The raw-deflate decoder against python3's zlib, and on hand-made streams
// for every way a stream can be damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/RawInflate.h"

namespace {

// Builds deflate bit streams: fields go in least significant bit first,
// Huffman codes most significant bit first.
class BitWriter {
 public:
  BitWriter& Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) PutBit((value >> i) & 1);
    return *this;
  }
  BitWriter& Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) PutBit((code >> i) & 1);
    return *this;
  }
  // A symbol of the fixed literal/length code.
  BitWriter& Fixed(int symbol) {
    if (symbol < 144) return Code(0x30 + symbol, 8);
    if (symbol < 256) return Code(0x190 + symbol - 144, 9);
    if (symbol < 280) return Code(symbol - 256, 7);
    return Code(0xC0 + symbol - 280, 8);
  }
  BitWriter& Distance(int symbol) { return Code(symbol, 5); }
  BitWriter& Bytes(const std::string& bytes) {
    bitCount_ = 0;
    bytes_ += bytes;
    return *this;
  }
  const std::string& Result() const { return bytes_; }

 private:
  void PutBit(uint32_t bit) {
    if (bitCount_ == 0) bytes_.push_back('\0');
    bytes_.back() = static_cast<char>(bytes_.back() | (bit << bitCount_));
    bitCount_ = (bitCount_ + 1) % 8;
  }

  std::string bytes_;
  int bitCount_ = 0;
};

struct Inflated {
  int32_t status;
  std::string output;
  size_t outLength;  // as written back
  size_t inLength;
};

Inflated Inflate(const std::string& stream, size_t capacity, bool withOutput = true) {
  std::string buffer(capacity, '\0');
  Inflated result{};
  result.outLength = capacity;
  result.inLength = stream.size();
  result.status = RawInflate(withOutput ? buffer.data() : nullptr, &result.outLength, stream.data(),
                             &result.inLength);
  if (result.status == kInflateDone && withOutput)
    result.output = buffer.substr(0, result.outLength);
  return result;
}

// A final dynamic block header whose code-length code gives symbols 0, 1, 2
// and 18 two-bit codes (00, 01, 10, 11), so that tests can write any pattern
// of lengths 0 to 2 and long zero runs.
BitWriter DynamicHeader(int literalLengthCount, int distanceCount) {
  BitWriter writer;
  writer.Bits(1, 1).Bits(2, 2);
  writer.Bits(literalLengthCount - 257, 5).Bits(distanceCount - 1, 5);
  // Lengths in the order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1.
  writer.Bits(18 - 4, 4);
  const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  for (int symbol : order) {
    writer.Bits(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 18 ? 2 : 0, 3);
  }
  return writer;
}

// Writes code lengths through the code of DynamicHeader: each pair is a
// length (0 to 2) and how many symbols get it.
void WriteLengths(BitWriter& writer, const std::vector<std::pair<int, int>>& runs) {
  for (auto [length, count] : runs) {
    while (length == 0 && count >= 11) {
      const int run = count > 138 ? 138 : count;
      writer.Code(3, 2).Bits(run - 11, 7);
      count -= run;
    }
    for (; count > 0; --count) writer.Code(static_cast<uint32_t>(length), 2);
  }
}

TEST(RawInflate, StoredBlockChecksItsLength) {
  const std::string header = std::string("\x01\x05\x00", 3);
  EXPECT_EQ(Inflate(header + std::string("\xFA\xFF", 2) + "hello", 5).output, "hello");
  EXPECT_EQ(Inflate(header + std::string("\xFB\xFF", 2) + "hello", 5).status,
            kInflateBadStoredLength);
  EXPECT_EQ(Inflate(header + std::string("\xFA\xFF", 2) + "hell", 5).status, kInflateInputEnded);
  EXPECT_EQ(Inflate(header + std::string("\xFA\xFF", 2) + "hello", 4).status, kInflateOutputFull);
}

TEST(RawInflate, EmptyInputEndsWithoutTouchingTheLengths) {
  const Inflated result = Inflate("", 77);
  EXPECT_EQ(result.status, kInflateInputEnded);
  EXPECT_EQ(result.outLength, 77u);
  EXPECT_EQ(result.inLength, 0u);
}

TEST(RawInflate, ShortDistanceRepeatsThePattern) {
  BitWriter writer;
  writer.Bits(1, 1).Bits(1, 2).Fixed('a').Fixed('b');
  writer.Fixed(264).Distance(0);             // length 10, distance 1
  writer.Fixed(265).Bits(1, 1).Distance(1);  // length 12, distance 2
  writer.Fixed(256);
  const Inflated result = Inflate(writer.Result(), 100);
  ASSERT_EQ(result.status, kInflateDone);
  EXPECT_EQ(result.output, "ab" + std::string(10, 'b') + std::string(12, 'b'));
  EXPECT_EQ(result.inLength, writer.Result().size());

  const Inflated tooSmall = Inflate(writer.Result(), 23);
  EXPECT_EQ(tooSmall.status, kInflateOutputFull);
  EXPECT_EQ(tooSmall.outLength, 23u);
  EXPECT_EQ(tooSmall.inLength, writer.Result().size());

  const Inflated measured = Inflate(writer.Result(), 0, false);
  EXPECT_EQ(measured.status, kInflateDone);
  EXPECT_EQ(measured.outLength, 24u);
}

TEST(RawInflate, DamagedStreamsFailWithTheirStatus) {
  struct Case {
    const char* what;
    std::string stream;
    int32_t status;
  };
  std::vector<Case> cases;
  auto add = [&cases](const char* what, const BitWriter& writer, int32_t status) {
    cases.push_back({what, writer.Result(), status});
  };

  add("reserved block type", BitWriter().Bits(1, 1).Bits(3, 2), kInflateBadBlockType);
  add("reserved type after a good block",
      BitWriter().Bits(0, 1).Bits(1, 2).Fixed('x').Fixed(256).Bits(1, 1).Bits(3, 2),
      kInflateBadBlockType);
  add("distance before the start", BitWriter().Bits(1, 1).Bits(1, 2).Fixed(257).Distance(0),
      kInflateDistanceTooFar);
  add("distance one too far",
      BitWriter().Bits(1, 1).Bits(1, 2).Fixed('a').Fixed('b').Fixed(257).Distance(2),
      kInflateDistanceTooFar);
  add("far distance across blocks",
      BitWriter()
          .Bits(0, 1)
          .Bits(1, 2)
          .Fixed('a')
          .Fixed(256)
          .Bits(1, 1)
          .Bits(1, 2)
          .Fixed(257)
          .Distance(4)
          .Bits(0, 1),
      kInflateDistanceTooFar);
  add("length symbol 286", BitWriter().Bits(1, 1).Bits(1, 2).Fixed('a').Fixed(286),
      kInflateBadSymbol);
  add("distance symbol 30",
      BitWriter().Bits(1, 1).Bits(1, 2).Fixed('a').Fixed(257).Distance(30).Bits(0, 10),
      kInflateBadSymbol);
  add("287 literal/length codes",
      BitWriter().Bits(1, 1).Bits(2, 2).Bits(30, 5).Bits(0, 5).Bits(0, 4), kInflateTooManyCodes);
  add("31 distance codes", BitWriter().Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(30, 5).Bits(0, 4),
      kInflateTooManyCodes);

  // Code-length codes: one code of length 1 (incomplete); three (too many).
  add("incomplete code-length code",
      BitWriter().Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(0, 5).Bits(0, 4).Bits(1, 3).Bits(0, 9),
      kInflateBadCodeLengthCode);
  add("over-subscribed code-length code",
      BitWriter()
          .Bits(1, 1)
          .Bits(2, 2)
          .Bits(0, 5)
          .Bits(0, 5)
          .Bits(0, 4)
          .Bits(1, 3)
          .Bits(1, 3)
          .Bits(1, 3)
          .Bits(0, 3),
      kInflateBadCodeLengthCode);
  // Symbols 16 and 17 with one-bit codes: 16 (code 0) comes first.
  add("repeat with no previous length",
      BitWriter()
          .Bits(1, 1)
          .Bits(2, 2)
          .Bits(0, 5)
          .Bits(0, 5)
          .Bits(0, 4)
          .Bits(1, 3)
          .Bits(1, 3)
          .Bits(0, 3)
          .Bits(0, 3)
          .Code(0, 1)
          .Bits(0, 2),
      kInflateRepeatWithoutLength);
  {
    BitWriter writer = DynamicHeader(257, 1);
    writer.Code(3, 2).Bits(127, 7).Code(3, 2).Bits(127, 7);  // 276 zeros of 258
    add("zero run past the declared lengths", writer, kInflateRepeatTooLong);
  }
  {
    BitWriter writer = DynamicHeader(257, 1);
    WriteLengths(writer, {{1, 3}, {0, 254}, {1, 1}});
    add("over-subscribed literal/length code", writer, kInflateBadLiteralLengths);
  }
  {
    BitWriter writer = DynamicHeader(257, 1);
    WriteLengths(writer, {{2, 1}, {0, 255}, {2, 1}, {1, 1}});
    add("incomplete literal/length code of two symbols", writer, kInflateBadLiteralLengths);
  }
  {
    BitWriter writer = DynamicHeader(257, 3);
    WriteLengths(writer, {{1, 1}, {0, 255}, {1, 1}, {1, 3}});
    add("over-subscribed distance code", writer, kInflateBadDistanceLengths);
  }
  {
    BitWriter writer = DynamicHeader(257, 3);
    WriteLengths(writer, {{1, 1}, {0, 255}, {1, 1}, {2, 2}, {0, 1}});
    add("incomplete distance code of two symbols", writer, kInflateBadDistanceLengths);
  }
  {
    // A literal/length code without symbol 256 never ends its block.
    BitWriter writer = DynamicHeader(257, 1);
    WriteLengths(writer, {{1, 2}, {0, 255}, {1, 1}});
    writer.Code(0, 1).Code(1, 1);
    add("block that cannot end", writer, kInflateInputEnded);
  }
  {
    // A code of one symbol may be incomplete: here 256 has code 0 and no
    // symbol has a code beginning with 1.
    BitWriter writer = DynamicHeader(257, 1);
    WriteLengths(writer, {{0, 256}, {1, 1}, {1, 1}});
    writer.Code(0x7FFF, 15);
    add("code that matches no symbol", writer, kInflateBadSymbol);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Inflated result = Inflate(c.stream, 1000);
    EXPECT_EQ(result.status, c.status);
    // The checks are the same when only measuring.
    EXPECT_EQ(Inflate(c.stream, 0, false).status, c.status);
    if (c.status < 0) {
      EXPECT_LE(result.inLength, c.stream.size());
    }
  }
}

TEST(RawInflate, OneSymbolCodesMayBeIncomplete) {
  // Literal 'a' and 256 with one-bit codes; one distance code of length 1.
  BitWriter writer = DynamicHeader(257, 1);
  WriteLengths(writer, {{0, 'a'}, {1, 1}, {0, 255 - 'a'}, {1, 1}, {1, 1}});
  writer.Code(0, 1).Code(0, 1).Code(1, 1);  // 'a', 'a', end of block
  const Inflated result = Inflate(writer.Result(), 10);
  ASSERT_EQ(result.status, kInflateDone);
  EXPECT_EQ(result.output, "aa");
}

// Inputs of several kinds and sizes, compressed by python3's zlib as stored,
// fixed-Huffman and dynamic-Huffman raw streams.
class RawInflateAgainstZlib : public ::testing::Test {
 protected:
  static constexpr const char* kKinds[] = {"stored", "fixed", "dynamic"};

  static std::vector<std::pair<std::string, std::string>> Inputs() {
    std::mt19937 random(1951);
    static const char* const kWords[] = {"sync ",  "folder ", "peer ",   "file\n",
                                         "chunk ", "hash ",   "delta\t", "agent "};
    std::vector<std::pair<std::string, std::string>> inputs;
    for (size_t size : {0u, 1u, 100u, 5000u, 70000u, 300000u}) {
      std::string noise(size, '\0');
      for (char& byte : noise) byte = static_cast<char>(random());
      std::string text;
      while (text.size() < size) text += kWords[random() % 8];
      text.resize(size);
      std::string runs;
      while (runs.size() < size)
        runs += std::string(random() % 300 + 1, static_cast<char>(random()));
      runs.resize(size);
      inputs.emplace_back("noise" + std::to_string(size), noise);
      inputs.emplace_back("text" + std::to_string(size), text);
      inputs.emplace_back("runs" + std::to_string(size), runs);
    }
    return inputs;
  }

  // Writes the inputs and has python3 compress each in every kind.
  void Compress(const std::vector<std::pair<std::string, std::string>>& inputs) {
    std::vector<std::string> arguments = {"python3", "-c", R"(
import os, sys, zlib
folder = sys.argv[1]
kinds = (('stored', 0, zlib.Z_DEFAULT_STRATEGY), ('fixed', 6, zlib.Z_FIXED),
         ('dynamic', zlib.Z_DEFAULT_COMPRESSION, zlib.Z_DEFAULT_STRATEGY))
for name in sys.argv[2:]:
    data = open(os.path.join(folder, name), 'rb').read()
    for kind, level, strategy in kinds:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
        with open(os.path.join(folder, name + '.' + kind), 'wb') as out:
            out.write(c.compress(data) + c.flush())
)",
                                          folder_.Path()};
    for (const auto& [name, bytes] : inputs) {
      folder_.Write(name, bytes);
      arguments.push_back(name);
    }
    ASSERT_EQ(RunTool(arguments).exitCode, 0);
  }

  std::string Compressed(const std::string& name, const char* kind) const {
    return ReadFileText(folder_ / (name + "." + kind));
  }

  TempFolder folder_;
};

TEST_F(RawInflateAgainstZlib, DecodesWhatZlibWrites) {
  const auto inputs = Inputs();
  ASSERT_NO_FATAL_FAILURE(Compress(inputs));
  for (const auto& [name, bytes] : inputs) {
    for (const char* kind : kKinds) {
      SCOPED_TRACE(name + "." + kind);
      const std::string stream = Compressed(name, kind);
      ASSERT_FALSE(stream.empty());
      const Inflated result = Inflate(stream, bytes.size());
      ASSERT_EQ(result.status, kInflateDone);
      EXPECT_TRUE(result.output == bytes);
      EXPECT_EQ(result.inLength, stream.size());

      const Inflated measured = Inflate(stream, 0, false);
      EXPECT_EQ(measured.status, kInflateDone);
      EXPECT_EQ(measured.outLength, bytes.size());

      if (!bytes.empty()) {
        EXPECT_EQ(Inflate(stream, bytes.size() - 1).status, kInflateOutputFull);
      }
    }
    // The first block is of the kind asked for where zlib has a choice.
    const int firstType = (Compressed(name, "stored")[0] >> 1) & 3;
    EXPECT_EQ(firstType, 0) << name;
    if (name.rfind("text", 0) == 0 && bytes.size() >= 5000) {
      EXPECT_EQ((Compressed(name, "fixed")[0] >> 1) & 3, 1) << name;
      EXPECT_EQ((Compressed(name, "dynamic")[0] >> 1) & 3, 2) << name;
    }
  }
}

TEST_F(RawInflateAgainstZlib, EveryTruncationRunsOutOfInput) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"text", Inputs()[10].second}};  // text of 5000 bytes
  ASSERT_NO_FATAL_FAILURE(Compress(inputs));
  for (const char* kind : kKinds) {
    const std::string stream = Compressed("text", kind);
    for (size_t length = 0; length < stream.size(); ++length) {
      SCOPED_TRACE(std::string(kind) + " cut at " + std::to_string(length));
      const Inflated result = Inflate(stream.substr(0, length), 5000);
      ASSERT_EQ(result.status, kInflateInputEnded);
      ASSERT_EQ(result.inLength, length);
      ASSERT_EQ(result.outLength, 5000u);
    }
  }
}

}  // namespace

namespace {

// Damaged copies of zlib's streams: where zlib decodes one to its end, ours
// must give the same bytes and stop at the same place; where ours decodes
// one, zlib must agree.
TEST_F(RawInflateAgainstZlib, AgreesWithZlibOnDamagedStreams) {
  const auto all = Inputs();
  const std::vector<std::pair<std::string, std::string>> inputs = {all[10], all[11]};
  ASSERT_NO_FATAL_FAILURE(Compress(inputs));
  std::mt19937 random(1952);
  std::vector<std::string> arguments = {"python3", "-c", R"(
import os, sys, zlib
folder = sys.argv[1]
for name in sys.argv[2:]:
    data = open(os.path.join(folder, name), 'rb').read()
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(data)
        verdict = 'done %d' % (len(data) - len(d.unused_data)) if d.eof else 'short'
    except zlib.error:
        out, verdict = b'', 'error'
    with open(os.path.join(folder, name + '.out'), 'wb') as f:
        f.write(out)
    with open(os.path.join(folder, name + '.verdict'), 'w') as f:
        f.write(verdict)
)",
                                        folder_.Path()};
  std::vector<std::pair<std::string, std::string>> mutants;
  for (const auto& input : inputs) {
    for (const char* kind : kKinds) {
      const std::string stream = Compressed(input.first, kind);
      for (int i = 0; i < 150; ++i) {
        std::string mutant = stream;
        const int flips = 1 + static_cast<int>(random() % 3);
        for (int f = 0; f < flips; ++f) {
          mutant[random() % mutant.size()] ^= static_cast<char>(1 << (random() % 8));
        }
        const std::string name = input.first + "." + kind + ".m" + std::to_string(i);
        folder_.Write(name, mutant);
        arguments.push_back(name);
        mutants.emplace_back(name, mutant);
      }
    }
  }
  ASSERT_EQ(RunTool(arguments).exitCode, 0);
  int decoded = 0;
  for (const auto& [name, mutant] : mutants) {
    SCOPED_TRACE(name);
    const std::string verdict = ReadFileText(folder_ / (name + ".verdict"));
    const std::string theirs = ReadFileText(folder_ / (name + ".out"));
    const Inflated ours = Inflate(mutant, std::max<size_t>(theirs.size(), 1 << 16));
    if (verdict.rfind("done ", 0) == 0) {
      ++decoded;
      ASSERT_EQ(ours.status, kInflateDone);
      EXPECT_EQ(std::to_string(ours.inLength), verdict.substr(5));
      EXPECT_TRUE(ours.output == theirs);
    } else {
      EXPECT_NE(ours.status, kInflateDone) << verdict;
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
