/*
 * Checks TorrentHasher in two ways: against fixed expected bytes for small inputs, and against
 * command line tools for random data. A hasher is first set up with a run context, a folder key,
 * the file size and a piece size, then fed ranges or buffers, and last asked for the info
 * dictionary and the file hash. The fixed cases go through a helper that does all this in its
 * constructor, while the range, tool and thread tests drive the hasher themselves. The thread test
 * compares two hashers fed the same bytes, one in a single call and one from several threads.
 */
#include "fs/TorrentHasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/DiskBuffer.h"
#include "support/HexBytes.h"
#include "support/RdiffSignature.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/RollingChecksumDigest.h"
#include "util/string/HexText.h"

namespace {

constexpr const char* kKeyText = "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";
// The algorithm number given to FolderKey::Create. It decides the digest length, 20 bytes a piece
// here and 32 for kSha256, and which tool the parameterized test compares with.
constexpr int32_t kSha1 = 1;
constexpr int32_t kSha256 = 2;

// Keeps zero bytes, since the length comes from the iterators and not from a terminator. The
// dictionaries hold raw digests and sums, so this matters when they are compared or searched as
// strings.
std::string AsText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A hasher over data with the folder's digest and the given settings set on a
// run context of its own, every piece hashed in one call.
class HashedFile {
 public:
  // The settings go in before Init because the piece size argument is 0, which leaves the choice
  // of size to them. The checks are EXPECT_ and not ASSERT_, as the latter return from the
  // function and cannot be used in a constructor.
  HashedFile(const std::string& data, int32_t algorithm,
             std::initializer_list<std::pair<uint64_t, const char*>> settings = {})
      : context_(std::make_shared<RunContext>()), key_(FolderKey::Create(kKeyText, algorithm)) {
    for (const auto& [index, text] : settings) {
      EXPECT_TRUE(context_->settings->SetValueFromText(index, text));
    }
    EXPECT_TRUE(hasher_.Init(context_, *key_, data.size(), 0));
    uint64_t hashed = 0;
    EXPECT_TRUE(
        hasher_.HashRange(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0, &hashed));
    EXPECT_EQ(hashed, data.size());
    EXPECT_TRUE(hasher_.BuildInfoDict(infoDict_, fileHash_));
  }

  // The accessors hand out references into this object, so it has to outlive their use; the tests
  // keep it in a local variable.
  const TorrentHasher& Hasher() const { return hasher_; }
  const ByteVector& InfoDict() const { return infoDict_; }
  const ByteVector& FileHash() const { return fileHash_; }

 private:
  // Declared before hasher_, so the context and the key are destroyed after the hasher that was
  // set up with them.
  std::shared_ptr<RunContext> context_;
  std::shared_ptr<FolderKey> key_;
  TorrentHasher hasher_;
  ByteVector infoDict_;
  ByteVector fileHash_;
};

TEST(TorrentHasher, OneByteFileGivesTheExactInfoDictionary) {
  const HashedFile file("a", kSha1);
  // One piece gives 20 digest bytes and 4 rolling bytes. For the byte 97 both halves of the
  // rolling sum are 97 + 31 = 128, or 0x0080. The explicit length 4 is needed because the literal
  // starts with a zero byte, where a plain conversion would stop.
  const std::string expected = std::string("d4:infod6:lengthi1e12:piece lengthi32768e6:pieces20:") +
                               AsText(HexBytes("86f7e437faa5a7fce15d1ddcb9eaeaea377667b8")) +
                               "2:rp4:" + std::string("\x00\x80\x00\x80", 4) + "ee";
  EXPECT_EQ(file.InfoDict().size(), 84u);
  EXPECT_EQ(AsText(file.InfoDict()), expected);
  EXPECT_EQ(LowerHex(file.FileHash()), "667f407de7c6ad07358fa38daed7828a72014b4e");
  EXPECT_EQ(file.Hasher().GetPieceCount(), 1u);
  EXPECT_EQ(file.Hasher().GetPieceSize(), 32768u);

  const HashedFile sha256("a", kSha256);
  EXPECT_EQ(LowerHex(sha256.Hasher().GetPieceDigests()),
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_EQ(LowerHex(sha256.FileHash()),
            "bf5d3affb73efd2ec6c36ad3112dd933efed63c4e1cbffcfa88e2759c144f2d8");
}

TEST(TorrentHasher, ZeroBytesInSmallPiecesWithAndWithoutRollingChecksums) {
  const std::string zeros(3000, '\0');
  const HashedFile with(zeros, kSha1, {{TransferSettings::kTorrentMinPieceSize, "1024"}});
  const HashedFile without(zeros, kSha1,
                           {{TransferSettings::kTorrentMinPieceSize, "1024"},
                            {TransferSettings::kTorrentRollingChecksum, "false"}});
  EXPECT_EQ(with.Hasher().GetPieceSize(), 1024u);
  EXPECT_EQ(with.Hasher().GetPieceCount(), 3u);
  // Each zero byte counts as 31. A full piece gives a low half of 1024 * 31 = 0x7C00 and a high
  // half of 31 * (1024 * 1025 / 2), which is 0x3E00 modulo 65536. The last piece has 3000 - 2048 =
  // 952 bytes, hence 0x7348 and 0x9384. The high half is stored first.
  EXPECT_EQ(UpperHex(with.Hasher().GetRollingChecksums().data(), 12), "3E007C003E007C0093847348");
  EXPECT_EQ(LowerHex(with.FileHash()), "fcca77a2c09fefec0ca68cf29672486ff5602a44");
  const std::string dict = AsText(with.InfoDict());
  const std::string head = "d4:infod6:lengthi3000e12:piece lengthi1024e6:pieces60:";
  EXPECT_EQ(dict.substr(0, head.size()), head);
  // Three pieces of 4 bytes each make the 12.
  EXPECT_NE(dict.find("2:rp12:"), std::string::npos);

  EXPECT_TRUE(without.Hasher().GetRollingChecksums().empty());
  EXPECT_EQ(AsText(without.InfoDict()).find("2:rp"), std::string::npos);
  EXPECT_EQ(without.FileHash(), with.FileHash()) << "the setting does not change the hash";
}

TEST(TorrentHasher, RangesHashOnlyTheWholePiecesTheyHold) {
  const auto context = std::make_shared<RunContext>();
  const auto key = FolderKey::Create(kKeyText, kSha1);
  std::mt19937_64 random(5);
  const ByteVector data = RandomBytes(random, 5000);
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool ok;
    uint64_t hashed;
  };
  // 5000 bytes in pieces of 1024 are four full pieces and a last one of 904. So 3072+1928 covers a
  // full piece and the last (1024 + 904), and 4096+2000 counts just the 904 bytes that the file
  // still has.
  const Case cases[] = {
      {0, 5000, true, 5000},   {0, 2048, true, 2048},
      {0, 1500, true, 1024},  // the cut-off second piece waits for its bytes
      {0, 1023, true, 0},      {4096, 904, true, 904},  // the last piece with its true length
      {4096, 2000, true, 904}, {3072, 1928, true, 1928},
      {3072, 1000, true, 0},  // the last piece needs all of its 904 bytes
      {100, 1024, false, 0},  // off a piece boundary
      {8192, 1024, true, 0},  // beyond the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    TorrentHasher hasher;
    ASSERT_TRUE(hasher.Init(context, *key, data.size(), 1024));
    // A value no case expects, so the check below also proves that the count is written when the
    // call fails or hashes nothing.
    uint64_t hashed = 99;
    // The pointer is clamped to the end of the data, since for offset 8192 plain pointer
    // arithmetic would leave the 5000 byte vector.
    EXPECT_EQ(hasher.HashRange(data.data() + std::min<uint64_t>(c.offset, data.size()), c.length,
                               c.offset, &hashed),
              c.ok);
    EXPECT_EQ(hashed, c.hashed);
  }

  TorrentHasher empty;
  EXPECT_FALSE(empty.Init(context, *key, 0, 0)) << "an empty file has no pieces";
}

// Random files at and around piece boundaries, checked piece by piece against
// the pieces `split` cuts, their `sha1sum`/`sha256sum` digests and the weak
// sums of `rdiff signature`; the file hash against the digest of the
// concatenated piece digests.
struct ToolCase {
  uint64_t size;
  // Text, because it is handed to SetValueFromText as it is.
  const char* minPieceSize;
  int32_t algorithm;
};

class TorrentHasherAgainstTools : public testing::TestWithParam<ToolCase> {};

// The first word of each line of a digest tool's output, in line order.
std::vector<std::string> DigestsOf(const std::string& tool, const std::vector<std::string>& paths) {
  // The tool prints one line per path in argument order, so the result can be matched with the
  // paths by position.
  std::vector<std::string> arguments = {tool};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const ToolResult run = RunTool(arguments);
  EXPECT_EQ(run.exitCode, 0) << tool;
  std::vector<std::string> digests;
  size_t at = 0;
  while (at < run.output.size()) {
    const size_t end = run.output.find('\n', at);
    digests.push_back(run.output.substr(at, run.output.find(' ', at) - at));
    // A last line without a newline ends the loop instead of wrapping around from npos.
    at = end == std::string::npos ? run.output.size() : end + 1;
  }
  return digests;
}

TEST_P(TorrentHasherAgainstTools, PiecesRollingSumsAndFileHashMatch) {
  const ToolCase& param = GetParam();
  const char* tool = param.algorithm == kSha1 ? "sha1sum" : "sha256sum";
  TempFolder folder;
  // Seeded with the size, so a failing case gets the same bytes on each run.
  std::mt19937_64 random(param.size);
  const ByteVector data = RandomBytes(random, param.size);
  const std::string path = folder.Write("file", AsText(data));

  const auto context = std::make_shared<RunContext>();
  ASSERT_TRUE(context->settings->SetValueFromText(TransferSettings::kTorrentMinPieceSize,
                                                  param.minPieceSize));
  const auto key = FolderKey::Create(kKeyText, param.algorithm);
  TorrentHasher hasher;
  ASSERT_TRUE(hasher.Init(context, *key, data.size(), 0));
  const uint64_t pieceSize = hasher.GetPieceSize();
  // Fed in buffers of three pieces, as indexer reads would.
  for (uint64_t offset = 0; offset < data.size(); offset += 3 * pieceSize) {
    const uint64_t length = std::min<uint64_t>(3 * pieceSize, data.size() - offset);
    DiskBuffer buffer(length);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), length, buffer.Data());
    uint64_t hashed = 0;
    ASSERT_TRUE(hasher.HashBuffer(buffer, offset, &hashed));
    // Each buffer starts on a piece boundary and ends on one or at the end of the file, so no
    // bytes may be left over.
    ASSERT_EQ(hashed, length);
  }

  // Numeric suffixes of fixed width make the order of the names the order of the pieces, which the
  // comparisons by position below rely on.
  ASSERT_EQ(
      RunTool({"split", "-a", "4", "-d", "-b", std::to_string(pieceSize), path, folder / "piece."})
          .exitCode,
      0);
  std::vector<std::string> pieces;
  for (const std::string& name : ListNames(folder.Path())) {
    // The prefix leaves out the input, which lies in the same folder.
    if (name.rfind("piece.", 0) == 0) pieces.push_back(folder / name);
  }
  ASSERT_EQ(pieces.size(), hasher.GetPieceCount());
  const std::vector<std::string> digests = DigestsOf(tool, pieces);
  ASSERT_EQ(digests.size(), pieces.size());
  std::string concatenated;
  for (const std::string& digest : digests) concatenated += digest;
  EXPECT_EQ(LowerHex(hasher.GetPieceDigests()), concatenated);

  std::vector<RollingChecksumDigest> weakSums;
  // The signature's block size is the piece size, so each weak sum covers exactly one piece.
  ASSERT_TRUE(RdiffWeakSums(path, static_cast<uint32_t>(pieceSize), weakSums));
  ASSERT_EQ(weakSums.size(), hasher.GetPieceCount());
  for (size_t piece = 0; piece < weakSums.size(); ++piece) {
    EXPECT_EQ(RollingChecksumDigest(hasher.GetRollingChecksums().data() + 4 * piece),
              weakSums[piece])
        << "piece " << piece;
  }

  ByteVector infoDict;
  ByteVector fileHash;
  ASSERT_TRUE(hasher.BuildInfoDict(infoDict, fileHash));
  // The raw digest bytes are written, not their hex text, because the file hash is taken over the
  // bytes.
  const std::string digestsPath = folder.Write("digests", AsText(hasher.GetPieceDigests()));
  EXPECT_EQ(DigestsOf(tool, {digestsPath}), std::vector<std::string>{LowerHex(fileHash)});
}

// Sizes one below, at and one above a piece boundary. With pieces of 1024, 3072 bytes fill one
// three-piece buffer exactly, while 3073 need a second buffer holding a single byte.
INSTANTIATE_TEST_SUITE_P(
    Files, TorrentHasherAgainstTools,
    testing::Values(ToolCase{1, "1024", kSha1}, ToolCase{1023, "1024", kSha1},
                    ToolCase{1024, "1024", kSha1}, ToolCase{1025, "1024", kSha1},
                    ToolCase{3072, "1024", kSha256}, ToolCase{3073, "1024", kSha256},
                    ToolCase{98304, "32768", kSha1}, ToolCase{98305, "32768", kSha256},
                    ToolCase{4194303, "32768", kSha1}));

TEST(TorrentHasher, PiecesHashedOnSeveralThreadsAtOnceGiveTheSameBytes) {
  constexpr uint64_t kPieceSize = 16384;
  constexpr uint64_t kPieces = 203;
  std::mt19937_64 random(11);
  // The last piece is 77 bytes short, so one thread also meets a piece of 16307 bytes.
  const ByteVector data = RandomBytes(random, kPieceSize * kPieces - 77);
  const auto context = std::make_shared<RunContext>();
  const auto key = FolderKey::Create(kKeyText, kSha256);

  TorrentHasher serial;
  ASSERT_TRUE(serial.Init(context, *key, data.size(), kPieceSize));
  ASSERT_TRUE(serial.HashRange(data.data(), data.size(), 0, nullptr));

  TorrentHasher parallel;
  ASSERT_TRUE(parallel.Init(context, *key, data.size(), kPieceSize));
  constexpr uint64_t kThreads = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later; each thread adds to its own element, so
  // no lock is needed, and the sum is read after the joins.
  std::vector<uint64_t> hashed(kThreads, 0);
  for (uint64_t thread = 0; thread < kThreads; ++thread) {
    // Thread t takes every kThreads-th group of two pieces, from group t.
    threads.emplace_back([&, thread] {
      // Thread 0 takes pieces 0-1, 12-13 and so on; thread 5 takes 10-11, 22-23 and at last 202
      // alone, where the length is cut to the end of the data. No piece goes to two threads.
      for (uint64_t first = 2 * thread; first < kPieces; first += 2 * kThreads) {
        const uint64_t offset = first * kPieceSize;
        const uint64_t length = std::min<uint64_t>(2 * kPieceSize, data.size() - offset);
        uint64_t done = 0;
        EXPECT_TRUE(parallel.HashRange(data.data() + offset, length, offset, &done));
        hashed[thread] += done;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  uint64_t total = 0;
  for (uint64_t count : hashed) total += count;
  // Equal totals show that the groups together covered the data; the comparisons below show that
  // the order of hashing leaves no trace in the result.
  EXPECT_EQ(total, data.size());

  ByteVector serialDict, serialHash, parallelDict, parallelHash;
  ASSERT_TRUE(serial.BuildInfoDict(serialDict, serialHash));
  ASSERT_TRUE(parallel.BuildInfoDict(parallelDict, parallelHash));
  EXPECT_EQ(parallelDict, serialDict);
  EXPECT_EQ(parallelHash, serialHash);
}

}  // namespace
