// The metadata of a file as other agents write it: the python3 encoder below
// makes each case's bytes, the pieces string and the info bytes beside them;
// sha1sum and sha256sum give the content hashes, and npm's bencode package
// re-encodes one case.
#include "torrent/TorrentMetadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HashProvider.h"
#include "fs/FullFileIndexer.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/Bencoding.h"

namespace {

// Writes <case>.benc (the metadata), <case>.pieces (its "pieces" string as
// made, before any damage) and <case>.info (the bytes of the root's "info"
// value) for every case into the folder given.
constexpr const char* kMetadataMaker = R"PY(
import hashlib, os, random, struct, sys

class D(list):
    """A dictionary as its pairs, in the case's own order."""

def enc(v):
    if isinstance(v, D):
        return b"d" + b"".join(enc(k) + enc(x) for k, x in v) + b"e"
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:" % len(v) + v
    if isinstance(v, str):
        return enc(v.encode())
    return b"l" + b"".join(enc(x) for x in v) + b"e"

out = sys.argv[1]
rnd = random.Random(7)

def case(name, count, length, size=20, extra=0, rp=None, extra_front=None, damage=False,
         info_kind="dict"):
    pieces = bytes(rnd.randrange(256) for _ in range(size * count + extra))
    info = D([("length", count * length), ("piece length", length), ("pieces", pieces)])
    if rp is not None:
        info.append(("rp", b"".join(struct.pack(">I", 1000 + i) for i in range(count))[:rp]))
    stored = bytearray(pieces)
    if damage:
        stored[5] ^= 1
        info[2] = ("pieces", bytes(stored))
    info_bytes = enc(info) if info_kind == "dict" else enc(b"not a dictionary")
    root = D()
    if extra_front is not None:
        root.append(("a", D([("info", b"nested, not the one")])))
    root.append(("info", info if info_kind == "dict" else b"not a dictionary"))
    root.append(("z", 1))
    with open(os.path.join(out, name + ".benc"), "wb") as f:
        f.write(enc(root))
    with open(os.path.join(out, name + ".pieces"), "wb") as f:
        f.write(pieces)
    with open(os.path.join(out, name + ".info"), "wb") as f:
        f.write(info_bytes)

case("plain", 10, 1048576, rp=40)
case("nested_first", 10, 1048576, rp=40, extra_front=True)
case("length_1023", 10, 1023)
case("length_1024", 10, 1024)
case("length_max", 10, 33554432)
case("length_over", 10, 33554433)
case("one_piece", 1, 8192)
case("hashes_19", 10, 1048576, size=19)
case("hashes_odd", 10, 1048576, extra=3)
case("rp_short", 10, 1048576, rp=39)
case("damaged", 10, 1048576, damage=True)
case("sha256", 10, 1048576, size=32, rp=40)
case("info_string", 10, 1048576, info_kind="string")
)PY";

// Every test gets its own folder with all the cases made afresh. The encoder's random generator
// has a fixed seed, so the piece hashes are the same bytes in each run and a failure can be
// repeated.
class TorrentMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunTool({"python3", "-c", kMetadataMaker, folder_.Path()}).exitCode, 0);
  }

  std::string Bytes(const std::string& name, const char* suffix) const {
    return ReadFileText(folder_ / (name + suffix));
  }

  // The content hash as sha1sum or sha256sum gives it for the case's pieces.
  ByteVector ContentHash(const std::string& name, bool sha256) const {
    // The .pieces file is written before the damage is applied, so for the damaged case this is
    // the hash of the intact string and the metadata's own pieces cannot match it. Using the
    // system's tools keeps the expected value independent of the hash providers under test.
    const ToolResult sum =
        RunTool({sha256 ? "sha256sum" : "sha1sum", folder_ / (name + ".pieces")});
    EXPECT_EQ(sum.exitCode, 0);
    // The tools print the digest and then the file name; only the digest is wanted, 64 hex digits
    // for 32 bytes or 40 for 20.
    return HexBytes(sum.output.substr(0, sha256 ? 64 : 40));
  }

  // Describes what the receiver already knows about a file, against which the metadata is judged.
  // The file size is taken as whole pieces, for example 1048576 * 10; a test that needs a shorter
  // or longer file overwrites it afterwards.
  TorrentMetadataExpectation Expect(const std::string& name, uint64_t pieceSize,
                                    uint64_t pieceCount, bool sha256 = false) const {
    TorrentMetadataExpectation expected;
    expected.piece_size = pieceSize;
    expected.piece_count = pieceCount;
    expected.file_size = pieceSize * pieceCount;
    expected.content_hash = ContentHash(name, sha256);
    // The casts give both arms of the conditional one common pointer type, without which it would
    // not compile.
    expected.hash_provider =
        sha256 ? static_cast<const HashProvider*>(&Sha2Provider::Instance())
               : static_cast<const HashProvider*>(&Sha1Provider::Instance());
    expected.log_tag = ByteVector("TAG", 3);
    expected.name = name;
    return expected;
  }

  // Both pieces and text are outputs, and text is looked at after success as well as failure, so
  // tests can preload it to see that it gets cleared.
  bool Parse(const TorrentMetadataExpectation& expected, const std::string& bytes,
             TorrentMetadataPieces& pieces, std::string& text) const {
    return ParseTorrentMetadata(expected, reinterpret_cast<const uint8_t*>(bytes.data()),
                                bytes.size(), pieces, &text);
  }

  TempFolder folder_;
};

TEST_F(TorrentMetadataTest, ValidMetadataGivesTheInfoBytesAndThePieceTable) {
  for (const char* name : {"plain", "nested_first"}) {
    SCOPED_TRACE(name);
    const std::string bytes = Bytes(name, ".benc");
    TorrentMetadataPieces pieces;
    // Preloaded so that the check below proves a successful parse empties the text rather than
    // leaving it alone.
    std::string text = "left over";
    ASSERT_TRUE(Parse(Expect(name, 1048576, 10), bytes, pieces, text));
    EXPECT_EQ(text, "");
    // The info bytes are located in the buffer, as made, not re-encoded; a
    // nested "info" ahead of the root's does not move them.
    EXPECT_EQ(bytes.substr(pieces.info_offset, pieces.info_length), Bytes(name, ".info"));
    const std::string made = Bytes(name, ".pieces");
    // A fatal check, since the loop indexes ten entries and would run past a shorter table.
    ASSERT_EQ(pieces.hashes.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(std::string(pieces.hashes[i].begin(), pieces.hashes[i].end()),
                made.substr(20 * i, 20));
      // The "rp" string holds one 4-byte big-endian number per piece, 40 bytes for ten pieces,
      // counting up from 1000. A wrong byte order or offset would show here.
      EXPECT_EQ(pieces.rolling_checksums[i], 1000 + i);
    }
  }
}

// Each row pairs a case with an expectation, so the same bytes can pass under one and fail under
// another. A piece length must lie from 1024 to 33554432 and one step outside fails without a
// text. The pieces string must divide into hashes of a known width: ten pieces need 200 or 320
// bytes, so 190 and 203 are refused. With one piece, the 8192 in the metadata only has to cover
// the file, so 5000 and 8192 pass and 8193 does not.
TEST_F(TorrentMetadataTest, EachRuleRefusesWhatBreaksIt) {
  const struct {
    const char* name;
    uint64_t piece_size;
    uint64_t piece_count;
    uint64_t file_size;  // 0: piece_size x piece_count
    bool sha256;
    bool valid;
    const char* text;
  } cases[] = {
      {"length_1023", 1023, 10, 0, false, false, ""},
      {"length_1024", 1024, 10, 0, false, true, ""},
      {"length_max", 33554432, 10, 0, false, true, ""},
      {"length_over", 33554433, 10, 0, false, false, ""},
      // The metadata's piece length differs from the layout's.
      {"length_1024", 2048, 10, 0, false, false, "wrong piece length"},
      // One piece: any piece length that covers the file.
      {"one_piece", 1024, 1, 5000, false, true, ""},
      {"one_piece", 1024, 1, 8192, false, true, ""},
      {"one_piece", 1024, 1, 8193, false, false, "wrong piece length"},
      {"hashes_19", 1048576, 10, 0, false, false, "wrong pieces size"},
      {"hashes_odd", 1048576, 10, 0, false, false, "wrong pieces size"},
      // No piece to share the hashes between.
      {"plain", 1048576, 0, 0, false, false, "wrong pieces size"},
      {"damaged", 1048576, 10, 0, false, false, "Failed to verify metadata hash"},
      {"sha256", 1048576, 10, 0, true, true, ""},
      {"info_string", 1048576, 10, 0, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " piece size " + std::to_string(c.piece_size) +
                 " count " + std::to_string(c.piece_count));
    TorrentMetadataExpectation expected = Expect(c.name, c.piece_size, c.piece_count, c.sha256);
    // Comes after Expect, which derives the size from the product. For the one_piece rows that
    // would be 1024, not the file size under test.
    if (c.file_size != 0) expected.file_size = c.file_size;
    TorrentMetadataPieces pieces;
    std::string text;
    EXPECT_EQ(Parse(expected, Bytes(c.name, ".benc"), pieces, text), c.valid);
    EXPECT_EQ(text, c.text);
  }
  // A content hash of the other algorithm than the folder's.
  TorrentMetadataExpectation mixed = Expect("sha256", 1048576, 10, true);
  // The 320 bytes still divide into ten hashes of 32, so the size rule lets them through; it is
  // the SHA-1 over the pieces string that cannot equal the SHA-256 content hash, which is why the
  // text names the hash and not the size.
  mixed.hash_provider = &Sha1Provider::Instance();
  TorrentMetadataPieces pieces;
  std::string text;
  EXPECT_FALSE(Parse(mixed, Bytes("sha256", ".benc"), pieces, text));
  EXPECT_EQ(text, "Failed to verify metadata hash");
}

// The list is one byte short, 39 instead of 40. That costs only the checksums: parsing succeeds
// and the table still has one entry per piece, all zero, so it can be indexed alongside the
// hashes.
TEST_F(TorrentMetadataTest, ARollingChecksumListOfAnotherLengthIsIgnored) {
  TorrentMetadataPieces pieces;
  std::string text;
  ASSERT_TRUE(Parse(Expect("rp_short", 1048576, 10), Bytes("rp_short", ".benc"), pieces, text));
  EXPECT_EQ(pieces.rolling_checksums, std::vector<uint32_t>(10, 0));
  // The damaged case keeps the table it read, for the caller to judge.
  ASSERT_FALSE(Parse(Expect("damaged", 1048576, 10), Bytes("damaged", ".benc"), pieces, text));
  EXPECT_EQ(pieces.hashes.size(), 10u);
}

TEST_F(TorrentMetadataTest, BytesThatAreNotMetadataFailWithoutAText) {
  const std::string plain = Bytes("plain", ".benc");
  const std::string info = Bytes("plain", ".info");
  // The inputs fail at different depths: nothing to read, a root cut short, an "info" that is an
  // integer, a list as root, the right value under the key "x", and an info dictionary with no
  // pieces.
  const std::vector<std::string> inputs = {
      "",
      plain.substr(0, plain.size() - 1),  // the root never closes
      "d4:infoi5ee",
      "l" + info + "e",  // no dictionary at the root
      "d1:x" + info + "e",
      // An info without pieces.
      "d4:infod12:piece lengthi1048576eee",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    TorrentMetadataPieces pieces;
    std::string text = "left over";
    // The expectation is the one that the intact plain case satisfies, so a refusal can only come
    // from the bytes. The text must end up empty although it held something before.
    EXPECT_FALSE(Parse(Expect("plain", 1048576, 10), input, pieces, text));
    EXPECT_EQ(text, "");
  }
}

// The first parse fails, because the metadata says 1024 where 2048 is expected, and the second
// succeeds; the results are ignored since only the log matters here. Each writes one line with the
// tag. The hash size in the second is worked out as 200 / 10 = 20.
TEST_F(TorrentMetadataTest, TheSizeLinesCarryTheTorrentsPrefix) {
  LogCapture log(0x2);
  TorrentMetadataPieces pieces;
  std::string text;
  Parse(Expect("length_1024", 2048, 10), Bytes("length_1024", ".benc"), pieces, text);
  Parse(Expect("plain", 1048576, 10), Bytes("plain", ".benc"), pieces, text);
  EXPECT_EQ(log.CountContaining("TF[TAG"), 2u);
  EXPECT_EQ(log.CountContaining("[length_1024]: unexpected piece size: 1024, local: 2048"), 1u);
  EXPECT_EQ(log.CountContaining("[plain]: parse meta - piece hash size = 20"), 1u);
}

TEST_F(TorrentMetadataTest, NpmsEncodingOfTheSameMetadataReadsAlike) {
  // The script reads the first file and writes the second; what it prints goes to node.out. The
  // case's keys were made in sorted order at each level, so an encoder that sorts its keys still
  // yields the same info bytes.
  ASSERT_EQ(RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "decode",
                              folder_ / "nested_first.benc", folder_ / "npm.benc"},
                             folder_ / "node.out"),
            0);
  const std::string npm = ReadFileText(folder_ / "npm.benc");
  TorrentMetadataPieces ours;
  TorrentMetadataPieces theirs;
  std::string text;
  ASSERT_TRUE(Parse(Expect("nested_first", 1048576, 10), Bytes("nested_first", ".benc"), ours,
                    text));
  ASSERT_TRUE(Parse(Expect("nested_first", 1048576, 10), npm, theirs, text));
  // The offset belongs to the buffer that was parsed, so theirs is applied to npm and never to our
  // own bytes.
  EXPECT_EQ(npm.substr(theirs.info_offset, theirs.info_length),
            Bytes("nested_first", ".info"));
  EXPECT_EQ(ours.hashes, theirs.hashes);
}

// The span parser reads exactly what the agent's bencode parser reads, to the
// nesting limit.
TEST(BencodeSpanParserTest, ReadsWhatTheBencodeParserReads) {
  // Row i here belongs to row i of expectedSpans, so both lists must grow together. The lists
  // nested 512 and 513 deep check that the two parsers agree at either depth.
  const std::vector<std::string> inputs = {
      "i5e",
      "d4:infod1:ai1eee",
      "d4:infoi1e4:infoi2ee",  // a repeated key keeps its first value
      "d1:ad4:infoi1eee",      // nested only: no span
      "d4:info3:abce",
      "li1e",
      std::string(512, 'l') + std::string(512, 'e'),
      std::string(513, 'l') + std::string(513, 'e'),
      "d4:infoi5",  // an integer without its end at the end of the input
  };
  // An empty row means that no span is expected. The span covers the bare value of the root's
  // "info" without its key, so "d4:infod1:ai1eee" gives "d1:ai1ee".
  const struct {
    const char* begin;
    const char* end;
  } expectedSpans[] = {{}, {"d1:ai1ee", ""}, {"i1e", ""}, {}, {"3:abc", ""}, {}, {}, {}, {}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    SCOPED_TRACE(input.substr(0, 20));
    BencEntity ours;
    BencodeSpanParser::Span span;
    const bool parsed = BencodeSpanParser::Parse(input.data(), input.size(), ours, span);
    BencEntity reference;
    // The reference counts as having parsed only if it returns an end position and also leaves an
    // entity of some kind; the pointer alone is not taken as success.
    const bool referenceParsed = Bencoding::Parse(input.data(), reference,
                                                  input.data() + input.size()) != nullptr &&
                                 reference.GetKind() != BENC_NONE;
    EXPECT_EQ(parsed, referenceParsed);
    if (parsed) {
      EXPECT_TRUE(ours.Equals(reference));
    }
    // A string cannot be built from null pointers, so a missing span is turned into an empty one.
    // The two cannot be confused, since even the shortest bencoded value has two bytes. The span
    // is checked for refused inputs too: the unfinished integer must leave none.
    const std::string spanText = span.begin == nullptr ? "" : std::string(span.begin, span.end);
    EXPECT_EQ(spanText, expectedSpans[i].begin == nullptr ? "" : expectedSpans[i].begin);
  }
}

// The size is rounded up from the bytes each piece must hold. 10 MiB in 10 pieces is exactly
// 1048576 and stays there; 1000 bytes in one piece become 1024; 3 MiB + 1 in 3 pieces is one byte
// too many for 1048576, so it doubles to 2097152.
TEST(CalcPieceSizeTest, TheSmallestPowerOfTwoThatCoversTheCount) {
  EXPECT_EQ(FullFileIndexer::CalcPieceSize(10 * 1024 * 1024, 10), 1048576u);
  EXPECT_EQ(FullFileIndexer::CalcPieceSize(1000, 1), 1024u);
  EXPECT_EQ(FullFileIndexer::CalcPieceSize(3 * 1024 * 1024 + 1, 3), 2097152u);
}

}  // namespace
