// The downloading agent is killed (SIGKILL) at ten moments of a transfer of
// one file from another built agent: after each kill every piece its folder
// database records as present hashes right in its download file, and the
// next start resumes from that record, asking the sender for none of those
// pieces again, also when the entry's count and its bit field disagree (a
// kill between their two saves: the bit field names the version it is of);
// a start whose download file was removed while it was down forgets the
// recorded pieces, and the file ends whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kKillSecret = kTestFolderSecret;
// The agent's pieces of a file of 8 MiB are of its least size, 32 KiB.
constexpr uint64_t kKillPieceSize = 32768;
constexpr int kKillPieces = 256;

// Prints, from the folder database's pieces table, the pieces recorded
// present (one number a line), then "bad <n>": how many of them differ in
// the download file from the source's piece. A row is the bit field, then
// the 20-byte name of its version and a format byte 1. A database without a
// row, or without a download file, records none.
const char kKillRecorded[] = R"(
import glob, os, re, sqlite3, sys
storage, download, source, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
main = [p for p in glob.glob(storage + "/*.db")
        if re.fullmatch(r"[0-9A-F]+\.[0-9]+\.db", os.path.basename(p))]
bits = b""
if len(main) == 1:
    rows = sqlite3.connect(main[0]).execute("SELECT value FROM pieces").fetchall()
    if len(rows) > 1:
        sys.exit("more than one file with pieces")
    bits = rows[0][0] if rows else b""
    if len(bits) % 4 == 1 and bits[-1] == 1:
        bits = bits[:-21]
data = open(download, "rb").read() if bits and os.path.exists(download) else b""
want = open(source, "rb").read()
bad = 0
for i in range(len(bits) * 8):
    if bits[i // 8] >> (i % 8) & 1:
        print(i)
        if data[i * size:(i + 1) * size] != want[i * size:(i + 1) * size]:
            bad += 1
print("bad", bad)
)";

struct KillRecord {
  std::set<uint64_t> pieces;
  int bad = -1;
};

KillRecord KillRecorded(const AgentGroup::Member& member, const std::string& download,
                        const std::string& source) {
  const ToolResult result = RunTool({"python3", "-c", kKillRecorded, member.storage, download,
                                     source, std::to_string(kKillPieceSize)});
  KillRecord record;
  EXPECT_EQ(result.exitCode, 0) << result.output;
  for (size_t at = 0; at < result.output.size();) {
    const size_t end = result.output.find('\n', at);
    const std::string line = result.output.substr(at, end - at);
    if (line.rfind("bad ", 0) == 0) {
      record.bad = std::stoi(line.substr(4));
    } else if (!line.empty()) {
      record.pieces.insert(std::stoull(line));
    }
    at = end == std::string::npos ? result.output.size() : end + 1;
  }
  return record;
}

// The pieces a log asked the sender for ("Requesting <piece>:<offset>->").
std::set<uint64_t> KillRequested(const std::string& whole) {
  static const std::regex kRequesting("Requesting ([0-9]+):[0-9]+->");
  const std::string log = LinesWith(whole, "Requesting ");
  std::set<uint64_t> pieces;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kRequesting);
       it != std::sregex_iterator(); ++it) {
    pieces.insert(std::stoull((*it)[1].str()));
  }
  return pieces;
}

// The greatest count of present pieces the log has recorded for the file.
int KillLoggedCount(const std::string& whole) {
  static const std::regex kUpdate("Update have pieces for entry .*big\\.bin.*, now: ([0-9]+)");
  const std::string log = LinesWith(whole, "Update have pieces for entry ");
  int count = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kUpdate);
       it != std::sregex_iterator(); ++it) {
    count = std::max(count, std::stoi((*it)[1].str()));
  }
  return count;
}

// How a start took the recorded pieces: the count it resumed from, or the
// bit field's count and the entry's that it found disagreeing and reset.
struct KillResume {
  int resumedFrom = -1;
  int bits = -1;
  int count = -1;
};

KillResume KillResumed(const std::string& log) {
  static const std::regex kInconsistent(
      "big\\.bin\\]: inconsistent number of pieces \\(([0-9]+)/([0-9]+)\\), reset");
  static const std::regex kHave(
      "big\\.bin\\]: aggregation=[0-9]+, range_span=[0-9]+, piece_size=[0-9]+, have=([0-9]+)/");
  KillResume resume;
  std::smatch match;
  if (std::regex_search(log, match, kInconsistent)) {
    resume.bits = std::stoi(match[1].str());
    resume.count = std::stoi(match[2].str());
  } else if (std::regex_search(log, match, kHave)) {
    resume.resumedFrom = std::stoi(match[1].str());
  }
  return resume;
}

size_t KillCount(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<uint64_t> KillAskedAgain(const std::set<uint64_t>& requested,
                                     const std::set<uint64_t>& recorded) {
  std::vector<uint64_t> again;
  for (uint64_t piece : requested) {
    if (recorded.count(piece) != 0) again.push_back(piece);
  }
  return again;
}

class AgentTorrentKillTest : public ::testing::Test {
 protected:
  AgentTorrentKillTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  // A seeds; B downloads at a limited rate, saves its folder's records every
  // second and tries a failed download again within seconds.
  void Configure() {
    const auto host = [](const AgentGroup::Member& member) {
      return "127.0.0.1:" + std::to_string(member.port);
    };
    // Only B calls: one tunnel, which no second one replaces mid-transfer.
    group_.WriteConfig(a_, {kKillSecret, {}, "", ""});
    group_.WriteConfig(b_, {kKillSecret,
                            {host(a_)},
                            ", \"db_save_interval\": 1, \"reset_file_error_interval\": 5",
                            ""});
    // Segments of an Ethernet's size, so that the limit drops a few of many
    // and TCP recovers at once, not after time-outs of whole 64 KiB ones.
    ASSERT_EQ(RunTool({"ip", "link", "set", "lo", "mtu", "1500"}).exitCode, 0);
    ASSERT_TRUE(group_.LimitRate(a_, b_, 128));
  }
  // The download file B keeps the file in while it is incomplete; "" before
  // there is one.
  std::string DownloadPath() const {
    const std::string found =
        RunTool({"sh", "-c", "find '" + b_.folder + "' -name '*.!sync' | head -n 1"}).output;
    return found.empty() ? "" : found.substr(0, found.size() - 1);
  }
  std::string Logs() const { return "--- a ---\n" + a_.Log() + "\n--- b ---\n" + b_.Log(); }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
};

TEST_F(AgentTorrentKillTest, RecordedPiecesAreOnDiskAfterEveryKillAndNotAskedForAgain) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  const std::string source = group_.Work() / "source.bin";
  ASSERT_EQ(RunTool({"sh", "-c",
                     "head -c " + std::to_string(kKillPieceSize * kKillPieces) +
                         " /dev/urandom > " + ShellQuoted(source) + " && cp " +
                         ShellQuoted(source) + " " + ShellQuoted(a_.folder + "/big.bin")})
                .exitCode,
            0);
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  std::string download;
  KillRecord before;
  int resumed = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
    // A moment of the transfer: a few more pieces than the record held
    // logged present, then two saves of the folder's records (the first may
    // have begun before the last of them).
    const int want = std::min(kKillPieces - 1, static_cast<int>(before.pieces.size()) + 3 + round);
    ASSERT_TRUE(
        WaitFor([&] { return KillLoggedCount(b_.Log()) >= want || !b_.program->IsRunning(); },
                std::chrono::seconds(120)))
        << Logs();
    const size_t saves = KillCount(b_.Log(), "saved files metadata");
    ASSERT_TRUE(WaitFor([&] { return KillCount(b_.Log(), "saved files metadata") > saves + 1; },
                        std::chrono::seconds(30)))
        << Logs();
    ASSERT_TRUE(group_.Kill(b_)) << "the download ended before its kill\n" << Logs();
    if (download.empty()) download = DownloadPath();
    ASSERT_FALSE(download.empty()) << Logs();
    const std::string log = b_.Log();
    const KillResume resume = KillResumed(log);
    if (round > 0) {
      // Resumed from the whole record, asking for nothing it held, whatever
      // count the entry was saved with.
      EXPECT_EQ(resume.bits, -1) << "reset at " << resume.bits << "/" << resume.count;
      if (resume.resumedFrom >= 0) ++resumed;
      EXPECT_EQ(resume.resumedFrom, static_cast<int>(before.pieces.size()));
      EXPECT_EQ(KillAskedAgain(KillRequested(log), before.pieces), std::vector<uint64_t>{});
    }
    const KillRecord after = KillRecorded(b_, download, source);
    EXPECT_GE(after.pieces.size(), static_cast<size_t>(want));
    EXPECT_EQ(after.bad, 0);
    before = after;
  }
  std::printf("%d of 9 starts resumed from the record\n", resumed);
  EXPECT_EQ(resumed, 9);
  // The download file goes while the downloader is down: the next start
  // cannot trust the record and fetches the whole file again.
  ASSERT_EQ(unlink(download.c_str()), 0);
  ASSERT_TRUE(group_.LiftRateLimits());
  ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  const auto whole = [&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); };
  EXPECT_TRUE(WaitFor(whole, std::chrono::seconds(180))) << Logs();
  EXPECT_EQ(KillRequested(b_.Log()).size(), static_cast<size_t>(kKillPieces)) << Logs();
  EXPECT_EQ(RunTool({"cmp", source, b_.folder + "/big.bin"}).exitCode, 0);
}

}  // namespace
