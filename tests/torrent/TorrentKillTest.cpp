// The downloading torrent is killed (SIGKILL) at ten moments of a transfer:
// after each kill every piece it recorded as present hashes right in its
// download file, no run asks the sender again for a piece recorded before it
// started, a run whose download file was removed while it was stopped
// forgets the recorded pieces, and a run after that finishes the file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"

namespace {

// Prints the pieces recorded present and, for each, whether its bytes in
// the download file hash to the digest in meta.
const char kKillCheck[] = R"(
import hashlib, sys
folder, size = sys.argv[1], int(sys.argv[2])
meta = open(folder + "/meta", "rb").read()
try:
    bits = open(folder + "/pieces", "rb").read()
except FileNotFoundError:
    bits = b""
data = open(folder + "/file.!sync", "rb").read() if bits else b""
present = bad = 0
for i in range(len(meta) // 20):
    if i // 8 < len(bits) and bits[i // 8] >> (i % 8) & 1:
        present += 1
        if hashlib.sha1(data[i * size:(i + 1) * size]).digest() != meta[i * 20:(i + 1) * 20]:
            bad += 1
print(present, bad)
)";

std::pair<int, int> KillCheck(const std::string& folder, uint64_t pieceSize) {
  const ToolResult result =
      RunTool({"python3", "-c", kKillCheck, folder, std::to_string(pieceSize)});
  int present = -1;
  int bad = -1;
  if (result.exitCode == 0) sscanf(result.output.c_str(), "%d %d", &present, &bad);
  return {present, bad};
}

// The count of pieces recorded so far, read cheaply while the program runs.
int KillRecordedCount(const std::string& folder) {
  int count = 0;
  for (const char byte : ReadFileText(folder + "/pieces")) {
    count += __builtin_popcount(static_cast<unsigned char>(byte));
  }
  return count;
}

// The pieces recorded in the bit field file.
std::set<uint64_t> KillRecordedPieces(const std::string& folder) {
  std::set<uint64_t> pieces;
  const std::string bits = ReadFileText(folder + "/pieces");
  for (size_t i = 0; i < bits.size() * 8; ++i) {
    if ((static_cast<unsigned char>(bits[i / 8]) >> (i % 8)) & 1) pieces.insert(i);
  }
  return pieces;
}

// The pieces a run asked the sender for: the lines of the request log past
// from bytes.
std::vector<uint64_t> KillRequestedSince(const std::string& folder, size_t from) {
  std::vector<uint64_t> pieces;
  const std::string text = ReadFileText(folder + "/requested");
  size_t at = std::min(from, text.size());
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // A line cut by the kill says nothing.
    if (end == std::string::npos) break;
    pieces.push_back(std::stoull(text.substr(at, end - at)));
    at = end + 1;
  }
  return pieces;
}

// Pieces of requested that were recorded before the run.
std::vector<uint64_t> KillAskedAgain(const std::vector<uint64_t>& requested,
                                     const std::set<uint64_t>& recorded) {
  std::vector<uint64_t> again;
  for (uint64_t piece : requested) {
    if (recorded.count(piece) != 0) again.push_back(piece);
  }
  return again;
}

TEST(TorrentKillTest, RecordedPiecesAreOnDiskAfterEveryKill) {
  TempFolder folder;
  constexpr uint64_t kPieceSize = 32768;
  constexpr int kPieces = 256;
  std::string content(kPieceSize * kPieces, '\0');
  std::mt19937 random(20261227);
  for (char& c : content) c = static_cast<char>(random());
  const std::string source = folder.Write("source.bin", content);
  const std::string target = folder / "b";
  ASSERT_EQ(RunTool({"mkdir", "-p", target}).exitCode, 0);
  const std::vector<std::string> arguments = {QM_TORRENT_PAIR_PROGRAM, source, target,
                                              std::to_string(kPieceSize)};
  int last = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A moment of the transfer: once a few more pieces are recorded.
    const int want = std::min(kPieces - 1, last + 1 + static_cast<int>(random() % 20));
    const std::set<uint64_t> recorded = KillRecordedPieces(target);
    const size_t logged = ReadFileText(target + "/requested").size();
    RunningProgram program(arguments, folder.Path(), folder / "pair.log");
    ASSERT_TRUE(program.Started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (KillRecordedCount(target) < want && program.IsRunning() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(program.IsRunning()) << "the transfer ended before its kill";
    program.Kill();
    const auto [present, bad] = KillCheck(target, kPieceSize);
    EXPECT_GE(present, want);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(KillAskedAgain(KillRequestedSince(target, logged), recorded),
              std::vector<uint64_t>{});
    last = present;
  }
  // The download file goes while the downloader is stopped: its recheck
  // forgets what it recorded.
  ASSERT_EQ(unlink((target + "/file.!sync").c_str()), 0);
  {
    RunningProgram lost(arguments, folder.Path(), folder / "lost.log");
    ASSERT_TRUE(lost.Started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lost.IsRunning() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(lost.Stop(), 4);
  }
  const std::string lostLog = ReadFileText(folder / "lost.log");
  EXPECT_NE(lostLog.find("missing or broken suffix file"), std::string::npos) << lostLog;
  EXPECT_NE(lostLog.find("ERROR_FIX_SUFFIX_FILE"), std::string::npos);
  EXPECT_EQ(KillRecordedCount(target), 0);
  const std::set<uint64_t> recorded = KillRecordedPieces(target);
  const size_t logged = ReadFileText(target + "/requested").size();
  RunningProgram finish(arguments, folder.Path(), folder / "pair.log");
  ASSERT_TRUE(finish.Started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finish.IsRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(finish.Stop(), 0);
  const std::vector<uint64_t> lastRequests = KillRequestedSince(target, logged);
  EXPECT_EQ(KillAskedAgain(lastRequests, recorded), std::vector<uint64_t>{});
  EXPECT_EQ(lastRequests.size() + recorded.size(), static_cast<size_t>(kPieces));
  EXPECT_EQ(KillCheck(target, kPieceSize), std::make_pair(kPieces, 0));
  EXPECT_EQ(ReadFileText(target + "/file.!sync"), content);
}

}  // namespace
