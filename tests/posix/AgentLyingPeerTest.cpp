// Peers that hold the folder's secret and lie in the piece exchange, as a
// built agent meets them (the lying peer of tools/ plays them).
//
// A seeder that lies: C holds a file, L (an agent of the folder that flips a
// byte of every piece it sends) takes it from C, then C stops and B joins
// with an empty folder and downloads from L. B asks L nothing more after a
// few bad pieces, ends with the file byte-exact once C is back, and what L
// costs it over the minute after its start stays bounded: the hash failures,
// the bytes written and the lines logged.
//
// A receiver that lies: R, with only the folder's read-only secret, answers
// every piece S serves it with a report that the piece is bad and a request
// for it again. S ignores R's reports after a few that its own copy proves
// false, and what R costs it over the minute after R's start stays bounded:
// the re-checks, the reads beyond what it serves, the lines logged; its file
// keeps no error.
//
// The minute's figures are printed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/SeededFiles.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kLyingPeerSecret = kTestFolderSecret;
constexpr uint64_t kLyingPeerMiB = 1048576;

// What a process used so far: CPU seconds, the bytes its write and read
// calls moved (/proc's wchar and rchar) and those that reached the disk.
struct LyingPeerUse {
  double cpuSeconds = 0;
  uint64_t written = 0;
  uint64_t read = 0;
  uint64_t diskWritten = 0;
};

LyingPeerUse LyingPeerUseOf(pid_t pid) {
  LyingPeerUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd
  // field, utime and stime the 14th and 15th.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) user = std::stoull(field);
      if (index == 15) {
        system = std::stoull(field);
        break;
      }
    }
    use.cpuSeconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    unsigned long long value = 0;
    io >> value;
    if (key == "wchar:") use.written = value;
    if (key == "rchar:") use.read = value;
    if (key == "write_bytes:") use.diskWritten = value;
  }
  return use;
}

// The events a log's lines with text tell of, for lines written at most once
// a second: the count each carries (the events since the line before, its
// own included). Events after the last line are counted by none.
uint64_t LyingPeerEvents(const std::string& log, const std::string& text) {
  uint64_t events = 0;
  std::istringstream lines(LinesWith(log, text));
  for (std::string line; std::getline(lines, line);) {
    unsigned long long since = 1;
    const size_t at = line.rfind("(");
    if (at != std::string::npos) sscanf(line.c_str() + at, "(%llu since the last line)", &since);
    events += since;
  }
  return events;
}

// The first lines of text: a liar that is asked again fills the log with
// millions.
std::string LyingPeerFirstLines(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t line = 0; line < count && end != std::string::npos; ++line) {
    end = text.find('\n', end == 0 ? 0 : end + 1);
  }
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// The bad pieces B's cut-off lines name ("sent N bad pieces").
uint64_t LyingPeerCutOffPieces(const std::string& log) {
  uint64_t pieces = 0;
  std::istringstream lines(LinesWith(log, "nothing more is asked of it"));
  for (std::string line; std::getline(lines, line);) {
    unsigned long long sent = 0;
    const size_t at = line.find("sent ");
    if (at != std::string::npos) sscanf(line.c_str() + at, "sent %llu", &sent);
    pieces += sent;
  }
  return pieces;
}

std::string LyingPeerSha1(const std::string& path) {
  FILE* pipe = popen(("sha1sum '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  char sum[41] = {};
  const size_t read = fread(sum, 1, 40, pipe);
  pclose(pipe);
  return std::string(sum, read);
}

class AgentLyingPeerTest : public ::testing::Test {
 protected:
  AgentLyingPeerTest() : c_(group_.Add("c")), l_(group_.Add("l")), b_(group_.Add("b")) {
    l_.launcher = {QM_LYING_PEER_PROGRAM};
  }
  static std::string Host(const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  }
  void Configure() {
    group_.WriteConfig(c_, {kLyingPeerSecret, {Host(l_), Host(b_)}, "", ""});
    group_.WriteConfig(l_, {kLyingPeerSecret, {Host(c_), Host(b_)}, "", ""});
    group_.WriteConfig(b_, {kLyingPeerSecret, {Host(c_), Host(l_)}, "", ""});
  }
  std::string Logs() const {
    return "--- c ---\n" + c_.Log() + "\n--- l ---\n" + l_.Log() + "\n--- b ---\n" + b_.Log();
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& c_;
  AgentGroup::Member& l_;
  AgentGroup::Member& b_;
};

TEST_F(AgentLyingPeerTest, ASeederWhosePiecesFailTheirHashIsAskedNoMoreAndCostsLittle) {
  ASSERT_TRUE(group_.Ready());
  ASSERT_TRUE(group_.DropLanDiscovery());
  Configure();
  constexpr uint64_t kSize = 16 * kLyingPeerMiB;
  WriteSeededFile(c_.folder + "/f.bin", kSize, 131);
  const std::string sum = LyingPeerSha1(c_.folder + "/f.bin");
  ASSERT_EQ(sum.size(), 40u);
  ASSERT_TRUE(group_.Start(c_)) << c_.Log();
  ASSERT_TRUE(group_.Start(l_)) << l_.Log();
  // L takes the file from C as any agent does: it lies only in what it
  // sends.
  ASSERT_TRUE(WaitFor([&] { return LyingPeerSha1(l_.folder + "/f.bin") == sum; },
                      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << Logs();
  // B meets L alone first: C comes back once L is cut off.
  ASSERT_EQ(group_.Stop(c_), 0);
  ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pidB = b_.program->GetPid();
  const pid_t pidL = l_.program->GetPid();
  const LyingPeerUse startB = LyingPeerUseOf(pidB);
  const LyingPeerUse startL = LyingPeerUseOf(pidL);
  // The figures are those of the minute after B's start, whatever the
  // waits below take: a liar that is asked again keeps costing after the
  // file is complete, and one that is never cut off keeps the file from
  // completing.
  LyingPeerUse minuteB;
  LyingPeerUse minuteL;
  std::string logB;
  std::thread minute([&] {
    std::this_thread::sleep_until(started + std::chrono::seconds(60));
    minuteB = LyingPeerUseOf(pidB);
    minuteL = LyingPeerUseOf(pidL);
    logB = b_.Log();
  });
  EXPECT_TRUE(
      group_.WaitForLog(b_, "nothing more is asked of it for 600 s", std::chrono::seconds(50)))
      << LyingPeerFirstLines(LinesWith(b_.Log(), "FAILED HASH CHECK"), 20);
  EXPECT_TRUE(group_.Start(c_)) << c_.Log();
  EXPECT_TRUE(WaitFor([&] { return LyingPeerSha1(b_.folder + "/f.bin") == sum; },
                      std::chrono::seconds(120), std::chrono::milliseconds(500)));
  const double completed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  minute.join();
  const uint64_t failureLines = CountOf(logB, "FAILED HASH CHECK");
  const uint64_t failed = LyingPeerEvents(logB, "FAILED HASH CHECK");
  const uint64_t cutOff = LyingPeerCutOffPieces(logB);
  const size_t linesB = CountOf(logB, "\n");
  printf(
      "[ figures ] the minute after B's start: B complete after %.1f s; %llu hash-failure "
      "lines telling of %llu failed pieces, %llu bad pieces named by %zu cut-off lines; "
      "B: CPU %.2f s, written %llu bytes (disk %llu), read %llu, %zu log lines; "
      "L: CPU %.2f s, written %llu, read %llu\n",
      completed, static_cast<unsigned long long>(failureLines),
      static_cast<unsigned long long>(failed), static_cast<unsigned long long>(cutOff),
      CountOf(logB, "nothing more is asked of it"), minuteB.cpuSeconds - startB.cpuSeconds,
      static_cast<unsigned long long>(minuteB.written - startB.written),
      static_cast<unsigned long long>(minuteB.diskWritten - startB.diskWritten),
      static_cast<unsigned long long>(minuteB.read - startB.read), linesB,
      minuteL.cpuSeconds - startL.cpuSeconds,
      static_cast<unsigned long long>(minuteL.written - startL.written),
      static_cast<unsigned long long>(minuteL.read - startL.read));
  // L did lie to B, and was cut off for it after a few bad pieces.
  EXPECT_GT(failed, 0u);
  EXPECT_GE(CountOf(logB, "nothing more is asked of it for 600 s"), 1u);
  EXPECT_LT(failed, 64u);
  // The file once and the failed pieces: nothing near the gigabytes a
  // liar that is asked again costs.
  EXPECT_LT(minuteB.written - startB.written, 8 * kSize);
  EXPECT_LT(linesB, 20000u);
  EXPECT_EQ(AgentGroup::FolderDifference(c_.folder, b_.folder), "");
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(l_), 0);
  EXPECT_EQ(group_.Stop(c_), 0);
}

class AgentFalseReportsTest : public ::testing::Test {
 protected:
  AgentFalseReportsTest() : s_(group_.Add("s")), r_(group_.Add("r")) {
    r_.launcher = {QM_LYING_PEER_PROGRAM, "--false-reports"};
    s_.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(s_))};
  }
  static std::string Host(const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  }
  std::string Logs() const { return "--- s ---\n" + s_.Log() + "\n--- r ---\n" + r_.Log(); }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& s_;
  AgentGroup::Member& r_;
};

TEST_F(AgentFalseReportsTest, AReadOnlyPeerCallingSoundPiecesBadHasItsReportsIgnoredAfterAFew) {
  ASSERT_TRUE(group_.Ready());
  ASSERT_TRUE(group_.DropLanDiscovery());
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kLyingPeerSecret, 2);
  ASSERT_TRUE(key);
  group_.WriteConfig(s_, {kLyingPeerSecret, {Host(r_)}, R"(, "client_api_enabled": true)", ""});
  group_.WriteConfig(r_, {key->GetSecret()->DeriveReadOnly().Text(), {Host(s_)}, "", ""});
  constexpr uint64_t kSize = 16 * kLyingPeerMiB;
  WriteSeededFile(s_.folder + "/f.bin", kSize, 131);
  const std::string sum = LyingPeerSha1(s_.folder + "/f.bin");
  ASSERT_EQ(sum.size(), 40u);
  ASSERT_TRUE(group_.Start(s_)) << s_.Log();
  // S has indexed the file before R comes: the minute holds R's cost alone.
  ASSERT_TRUE(WaitFor([&] { return s_.Scans() >= 1; }, std::chrono::seconds(90))) << s_.Log();
  ASSERT_TRUE(group_.StartCounting({&s_, &r_}));
  ASSERT_TRUE(group_.Start(r_)) << r_.Log();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pidS = s_.program->GetPid();
  const LyingPeerUse startS = LyingPeerUseOf(pidS);
  const size_t startLinesS = CountOf(s_.Log(), "\n");
  // The figures are those of the minute after R's start: a reporter whose
  // reports are taken keeps costing for as long as it is served.
  LyingPeerUse minuteS;
  std::string logS;
  uint64_t sentToR = 0;
  std::thread minute([&] {
    std::this_thread::sleep_until(started + std::chrono::seconds(60));
    minuteS = LyingPeerUseOf(pidS);
    sentToR = group_.BytesTo(r_);
    logS = s_.Log();
  });
  EXPECT_TRUE(group_.WaitForLog(s_, "its reports for this file are ignored for 600 s",
                                std::chrono::seconds(50)))
      << LyingPeerFirstLines(LinesWith(s_.Log(), "bad piece"), 20);
  minute.join();
  const uint64_t checked = LyingPeerEvents(logS, "our copy is sound");
  const uint64_t taken = LyingPeerEvents(logS, "got bad piece");
  const size_t ignoredLines = CountOf(logS, "its reports for this file are ignored for 600 s");
  // Each chunk S serves has its debug line, for R as for any peer: the lines
  // besides those are what R's reports cost.
  const size_t servedLines = CountOf(logS, "Sending Piece");
  const size_t linesS = CountOf(logS, "\n") - startLinesS - servedLines;
  const uint64_t readS = minuteS.read - startS.read;
  printf(
      "[ figures ] the minute after R's start: S took %llu bad-piece reports, re-checked %llu "
      "pieces found sound (%zu lines), %zu ignoring lines; S: CPU %.2f s, read %llu bytes, "
      "sent R %llu bytes, %zu log lines besides %zu of chunks served\n",
      static_cast<unsigned long long>(taken), static_cast<unsigned long long>(checked),
      CountOf(logS, "our copy is sound"), ignoredLines, minuteS.cpuSeconds - startS.cpuSeconds,
      static_cast<unsigned long long>(readS), static_cast<unsigned long long>(sentToR), linesS,
      servedLines);
  // R did report sound pieces, S checked a few of them and then ignored R:
  // three false reports, and at most the three more checks in flight then.
  EXPECT_GT(checked, 0u);
  EXPECT_LE(checked, 8u);
  EXPECT_EQ(ignoredLines, 1u);
  // S reads what it serves R and little besides: nothing near the file again
  // for every report.
  EXPECT_LT(readS, sentToR + 2 * kSize);
  EXPECT_LT(linesS, 20000u);
  // S's copy is sound and its folder has no error from the reports.
  EXPECT_EQ(LyingPeerSha1(s_.folder + "/f.bin"), sum);
  const LocalApi::Reply folders = LocalApi::Call(s_, "/api?method=get_folders");
  EXPECT_EQ(LocalApi::Eval(folders.body, "(v[0]['error'], v[0]['errors'])"), "(0, [])")
      << folders.body;
  EXPECT_EQ(group_.Stop(r_), 0);
  EXPECT_EQ(group_.Stop(s_), 0);
}

}  // namespace
