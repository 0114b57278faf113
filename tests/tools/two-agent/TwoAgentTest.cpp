// Two agents of one share on 127.0.0.1, each the other's known host, with
// the settings two agents need without a console: the tunnels they find
// each other by, bytes through a virtual socket of the best one, a kill and
// a restart in the middle of a transfer, what the wire shows (tcpdump, read
// by python3), and the tunnel handshake of one agent answering a scripted
// peer that speaks through openssl s_client.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/OwnNetNamespace.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TcpTestChain.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/string/HexText.h"

namespace {

// Bytes below 0x20 keep the scripted peer's JSON of an id in hexadecimal.
constexpr const char* kPeerIdA = "2001010101010101010101010101010101010101";
constexpr const char* kPeerIdB = "2002020202020202020202020202020202020202";
constexpr const char* kListeningLine = "] Network reloaded";

// The text after "TwoAgent: " of each of the program's lines that starts
// with prefix, in order.
std::vector<std::string> TwoAgentLines(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("TwoAgent: ");
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + 10);
    if (text.rfind(prefix, 0) == 0) found.push_back(text);
  }
  return found;
}

// How many of the program's socket lines hold text.
size_t TwoAgentSocketLines(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : TwoAgentLines(log, "socket ")) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

// The word after label in text ("" when absent).
std::string TwoAgentWordAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t begin = at + label.size();
  const size_t end = text.find_first_of(" ,\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string TwoAgentSha1(const std::string& path) {
  const ToolResult result = RunTool({"sha1sum", path});
  return result.exitCode == 0 ? result.output.substr(0, 40) : "";
}

// The SHA-1 of the first count bytes of the file.
std::string TwoAgentPrefixSha1(const std::string& path, size_t count) {
  const ToolResult result =
      RunTool({"sh", "-c", "head -c " + std::to_string(count) + " '" + path + "' | sha1sum"});
  return result.exitCode == 0 ? result.output.substr(0, 40) : "";
}

class TwoAgentCapture;

// One side: its port, PeerID, storage folder and the starts of its program.
struct TwoAgentSide {
  std::string name;
  uint16_t port = 0;
  std::string peerId;
  int starts = 0;
  std::unique_ptr<RunningProgram> program;
};

class TwoAgentTest : public ::testing::Test {
 protected:
  TwoAgentTest()
      : home_("HOME", work_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {
    EnterOwnNetNamespace();
    a_.name = "a";
    a_.peerId = kPeerIdA;
    b_.name = "b";
    b_.peerId = kPeerIdB;
    for (TwoAgentSide* side : {&a_, &b_}) {
      side->port = TcpTestFreePort();
      EXPECT_EQ(mkdir((work_ / side->name).c_str(), 0700), 0);
    }
    secret_ = SyncSecret::GenerateNew().Text();
    secretPath_ = work_.Write("secret", secret_ + "\n");
    chmod(secretPath_.c_str(), 0600);
  }
  ~TwoAgentTest() override {
    for (TwoAgentSide* side : {&a_, &b_}) {
      if (side->program) side->program->Stop();
    }
  }

  // sync.conf of side: the milestone's settings, the other side as its known
  // host, then members (JSON).
  void Configure(const TwoAgentSide& side, const TwoAgentSide& other,
                 const std::string& members = "") {
    std::string text = R"({"management_server": {"host": "127.0.0.1:8443"}, "use_upnp": false,)";
    text += R"( "listening_port": )" + std::to_string(side.port) + ",";
    text += R"( "net.tls.require_mc_tokens": false,)";
    text += R"( "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384",)";
    text += R"( "folder_defaults.known_hosts": "127.0.0.1:)" + std::to_string(other.port) + "\"";
    bool protocols = members.find("\"tunnel_protocols\"") != std::string::npos;
    if (!protocols) text += R"(, "tunnel_protocols": "tcp")";
    if (!members.empty()) text += ", " + members;
    ASSERT_TRUE(WriteFileText(ConfigPath(side), text + "}"));
  }

  std::string ConfigPath(const TwoAgentSide& side) const {
    return work_ / (side.name + "/sync.conf");
  }
  std::string LogPath(const TwoAgentSide& side) const {
    return work_ / (side.name + "/start-" + std::to_string(side.starts) + ".log");
  }
  std::string Log(const TwoAgentSide& side) const { return ReadFileText(LogPath(side)); }
  std::string SavePath(const TwoAgentSide& side) const { return work_ / (side.name + "/saved"); }

  // Starts side's program (its next start) with the program options given.
  void Launch(TwoAgentSide& side, const std::vector<std::string>& options = {}) {
    ++side.starts;
    const std::string storage = work_ / (side.name + "/storage");
    mkdir(storage.c_str(), 0700);
    std::vector<std::string> arguments = {QM_TWO_AGENT_PROGRAM,
                                          "--nodaemon",
                                          "--storage",
                                          storage,
                                          "--log",
                                          LogPath(side),
                                          "--config",
                                          ConfigPath(side),
                                          "--two-secret-file",
                                          secretPath_,
                                          "--two-peer-id",
                                          side.peerId};
    arguments.insert(arguments.end(), options.begin(), options.end());
    side.program = std::make_unique<RunningProgram>(
        arguments, work_.Path(), work_ / (side.name + "/output-" + std::to_string(side.starts)));
  }

  // Waits until the side's log holds text (or its program ended).
  bool WaitForText(TwoAgentSide& side, const std::string& text,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    WaitFor([&] { return Log(side).find(text) != std::string::npos || !side.program->IsRunning(); },
            deadline);
    return Log(side).find(text) != std::string::npos;
  }
  // Up and listening on its own port (not on another one, should something
  // have taken the port since the test chose it).
  bool WaitListening(TwoAgentSide& side) {
    return WaitForText(side, kListeningLine) &&
           Log(side).find("to IP 0.0.0.0:" + std::to_string(side.port) + "\n") != std::string::npos;
  }

  // The initiator of the tunnel named by the side's last OnPeerFound.
  std::string BestInitiator(const TwoAgentSide& side) const {
    const std::vector<std::string> found = TwoAgentLines(Log(side), "OnPeerFound ");
    return found.empty() ? "" : TwoAgentWordAfter(found.back(), "initiator ");
  }

  // Both sides up and their best tunnels found, the same on both sides
  // unless only the sender's is waited for.
  enum class Best { kSame, kSendersOnly };
  void BringUpBoth(const std::vector<std::string>& optionsA = {},
                   const std::vector<std::string>& optionsB = {}, Best best = Best::kSame) {
    Launch(a_, optionsA);
    Launch(b_, optionsB);
    ASSERT_TRUE(WaitListening(a_)) << Log(a_);
    ASSERT_TRUE(WaitListening(b_)) << Log(b_);
    ASSERT_TRUE(WaitFor([&] {
      const std::string found = BestInitiator(a_);
      return !found.empty() && (best == Best::kSendersOnly || found == BestInitiator(b_));
    })) << "a: "
        << BestInitiator(a_) << " b: " << BestInitiator(b_) << "\n"
        << Log(a_) << Log(b_);
  }

  // A file of size random bytes.
  std::string RandomFile(const std::string& name, size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t value = random();
      bytes.replace(i, std::min<size_t>(8, size - i), reinterpret_cast<const char*>(&value),
                    std::min<size_t>(8, size - i));
    }
    return work_.Write(name, bytes);
  }

  // One transfer of source from a to b (members in both sync.conf files)
  // while capture runs: capture-check.py's summary of each direction.
  void TransferUnderCapture(TwoAgentCapture& capture, const std::string& source,
                            const std::string& members, Best best,
                            std::vector<std::string>* directions);

  // The sender's line once its transfer came back whole.
  bool WaitSent(TwoAgentSide& side, uint64_t bytes,
                std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    return WaitForText(side, " sent " + std::to_string(bytes) + " bytes", deadline);
  }

  TempFolder work_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
  std::string secret_;
  std::string secretPath_;
  TwoAgentSide a_;
  TwoAgentSide b_;
};

TEST_F(TwoAgentTest, BothFindEachOtherOverTlsPskAndEndWithTheSameBestTunnel) {
  Configure(a_, b_);
  Configure(b_, a_);
  ASSERT_NO_FATAL_FAILURE(BringUpBoth());
  for (TwoAgentSide* side : {&a_, &b_}) {
    const std::string log = Log(*side);
    SCOPED_TRACE(side->name);
    // The discovery peer's line for its first tunnel.
    const size_t got = log.find("): Got tunnel[");
    ASSERT_NE(got, std::string::npos) << log;
    const size_t begin = log.rfind('\n', got) + 1;
    const std::string line = log.substr(begin, log.find('\n', got) - begin);
    EXPECT_NE(line.find("] PD["), std::string::npos) << line;
    EXPECT_NE(line.find("/TCP, enc: TLS-PSK, tunnels: 1 socketPipe="), std::string::npos) << line;
    // OnPeerFound again only when the best tunnel changed: no two in a row
    // name the same tunnel.
    const std::vector<std::string> found = TwoAgentLines(log, "OnPeerFound ");
    ASSERT_FALSE(found.empty());
    for (size_t i = 1; i < found.size(); ++i) {
      EXPECT_NE(TwoAgentWordAfter(found[i], "initiator "),
                TwoAgentWordAfter(found[i - 1], "initiator "))
          << found[i];
    }
    const std::string other = side == &a_ ? kPeerIdB : kPeerIdA;
    EXPECT_EQ(found.back().rfind("OnPeerFound " + other, 0), 0u) << found.back();
  }
  EXPECT_EQ(a_.program->Stop(), 0);
  EXPECT_EQ(b_.program->Stop(), 0);
}

TEST_F(TwoAgentTest, SixtyFourMebibytesEachWayThroughOneSocketArriveWhole) {
  constexpr size_t kSize = size_t{64} << 20;
  const std::string source = RandomFile("source", kSize);
  Configure(a_, b_);
  Configure(b_, a_);
  ASSERT_NO_FATAL_FAILURE(BringUpBoth({"--two-send", source, "--two-save", SavePath(a_)},
                                      {"--two-save", SavePath(b_)}));
  ASSERT_TRUE(WaitSent(a_, kSize)) << Log(a_) << Log(b_);
  const std::string expected = TwoAgentSha1(source);
  ASSERT_EQ(expected.size(), 40u);
  // What reached b, and what b echoed back to a, through the one socket.
  EXPECT_EQ(TwoAgentSha1(SavePath(b_)), expected);
  EXPECT_EQ(TwoAgentSha1(SavePath(a_)), expected);
  const std::vector<std::string> sent = TwoAgentLines(Log(a_), "socket ");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(TwoAgentWordAfter(sent.back(), "sha1 "), expected) << sent.back();
  EXPECT_TRUE(WaitForText(b_, "received " + std::to_string(kSize) + " bytes, sha1 " + expected));
  EXPECT_EQ(CountOf(Log(a_), "TwoAgent: opened socket"), 1u);
}

TEST_F(TwoAgentTest, AKillMidTransferFailsTheSocketOnceAndARestartCompletesIt) {
  // Generated bytes, acknowledged: long enough to be cut in the middle.
  const uint64_t kSize = uint64_t{1} << 30;
  Configure(a_, b_);
  Configure(b_, a_);
  ASSERT_NO_FATAL_FAILURE(
      BringUpBoth({"--two-send-bytes", std::to_string(kSize), "--two-acknowledge"}));
  ASSERT_TRUE(WaitForText(b_, "receives " + std::to_string(kSize) + " bytes")) << Log(b_);
  EXPECT_EQ(b_.program->Kill(), -1);
  // The sending socket (the first socket line is its "sends") fails once;
  // nothing came back whole. A tunnel this side was bringing up as b died
  // may still come up for a moment, and a socket opened on it fails as well.
  std::string sender;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> lines = TwoAgentLines(Log(a_), "socket ");
    if (lines.empty()) return false;
    sender = TwoAgentWordAfter(lines.front(), "socket ");
    return TwoAgentSocketLines(Log(a_), sender + " failed: ") > 0;
  })) << Log(a_);
  EXPECT_EQ(TwoAgentSocketLines(Log(a_), " sends "), 1u) << Log(a_);
  EXPECT_EQ(TwoAgentSocketLines(Log(a_), sender + " failed: "), 1u) << Log(a_);

  const size_t foundBefore = TwoAgentLines(Log(a_), "OnPeerFound ").size();
  Launch(b_);
  ASSERT_TRUE(WaitListening(b_)) << Log(b_);
  EXPECT_TRUE(WaitFor([&] { return TwoAgentLines(Log(a_), "OnPeerFound ").size() > foundBefore; },
                      std::chrono::seconds(20)))
      << Log(a_);
  // After the restart the two agents may bring up a tunnel each way at once
  // and drop the worse one, with a socket opened on it: what counts is that
  // the transfer completes.
  EXPECT_TRUE(WaitSent(a_, kSize, std::chrono::seconds(240))) << Log(a_) << Log(b_);
  EXPECT_GE(CountOf(Log(a_), "TwoAgent: opened socket"), 2u);
}

// tcpdump on lo for the agents' ports, stopped by SIGINT so that it writes
// out what it holds. Skips the test when tcpdump is missing or may not
// capture.
class TwoAgentCapture {
 public:
  TwoAgentCapture(const TempFolder& work, uint16_t portA, uint16_t portB)
      : path_(work / "capture.pcap"), outputPath_(work / "tcpdump.out") {
    if (RunTool({"sh", "-c", "command -v tcpdump"}).exitCode != 0) {
      skip_ = "tcpdump is not installed";
      return;
    }
    const std::string filter =
        "tcp port " + std::to_string(portA) + " or tcp port " + std::to_string(portB);
    program_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"tcpdump", "-i", "lo", "-U", "-n", "-B", "131072", "-Z", "root",
                                 "-w", path_, filter},
        work.Path(), outputPath_);
    // tcpdump says it listens once the capture runs, or why it cannot.
    WaitFor([&] {
      const std::string said = ReadFileText(outputPath_);
      return said.find("listening on") != std::string::npos || !program_->IsRunning();
    });
    if (!program_->IsRunning()) {
      skip_ = "tcpdump cannot capture on lo: " + ReadFileText(outputPath_);
    }
  }
  ~TwoAgentCapture() {
    if (program_) program_->Stop();
  }

  const std::string& SkipReason() const { return skip_; }
  // After Read: the packets the kernel dropped before tcpdump got them, as
  // tcpdump counts them at its end (a busy machine makes it lose some).
  uint64_t Dropped() const { return dropped_; }
  // Stops the capture and reads it: capture-check.py's JSON.
  std::string Read(uint16_t portA, uint16_t portB) {
    program_->Signal(SIGINT);
    WaitFor([&] { return !program_->IsRunning(); });
    const std::string said = ReadFileText(outputPath_);
    const size_t at = said.find(" packets dropped by kernel");
    if (at != std::string::npos) {
      dropped_ = std::strtoull(said.c_str() + said.rfind('\n', at) + 1, nullptr, 10);
    }
    return RunTool({"python3", SourceDir() + "/tools/two-agent/capture-check.py", path_,
                    std::to_string(portA), std::to_string(portB)})
        .output;
  }

 private:
  std::string path_;
  std::string outputPath_;
  std::string skip_;
  uint64_t dropped_ = 0;
  std::unique_ptr<RunningProgram> program_;
};

// The reports of capture-check.py as name/value texts, read by python3 so
// that the test needs no JSON reader: one line per direction, "key=value"
// pairs separated by blanks.
std::vector<std::string> TwoAgentCaptureSummary(const std::string& json) {
  const std::string script = R"(
import json, sys
for d in json.load(sys.stdin):
    after = d["tls_after"]
    sockets = d.get("sockets", {})
    print("src=%s dst=%s after_count=%d after_finished=%s plain=%s parsed=%s data_sha1=%s" % (
        d["source"], d["destination"], len(after),
        ",".join(str(t) for t in sorted(set(after[1:]))) or "-",
        "no" if d["plain_from"] is None else "yes",
        d.get("tunnel_parsed", "-"),
        ";".join("%d:%s:%s" % (s["bytes"], s["sha1"], s["sha1_after_header"])
                 for s in sockets.values() if s["bytes"] > 9) or "-"))
)";
  TempFolder folder;
  const std::string input = folder.Write("capture.json", json);
  const ToolResult result = RunTool({"sh", "-c", "python3 -c '" + script + "' < " + input});
  std::vector<std::string> lines;
  std::istringstream text(result.output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

constexpr size_t kTwoAgentCaptureSize = size_t{1} << 20;

void TwoAgentTest::TransferUnderCapture(TwoAgentCapture& capture, const std::string& source,
                                        const std::string& members, Best best,
                                        std::vector<std::string>* directions) {
  Configure(a_, b_, members);
  Configure(b_, a_, members);
  ASSERT_NO_FATAL_FAILURE(BringUpBoth({"--two-send", source}, {}, best));
  ASSERT_TRUE(WaitSent(a_, kTwoAgentCaptureSize)) << Log(a_);
  a_.program->Stop();
  b_.program->Stop();
  *directions = TwoAgentCaptureSummary(capture.Read(a_.port, b_.port));
  ASSERT_GE(directions->size(), 2u);
}

TEST_F(TwoAgentTest, OnTheWireEveryRecordAfterTheHandshakeIsApplicationData) {
  TwoAgentCapture capture(work_, a_.port, b_.port);
  if (!capture.SkipReason().empty()) GTEST_SKIP() << capture.SkipReason();
  const std::string source = RandomFile("source", kTwoAgentCaptureSize);
  std::vector<std::string> directions;
  ASSERT_NO_FATAL_FAILURE(TransferUnderCapture(capture, source, "", Best::kSame, &directions));
  size_t carrying = 0;
  for (const std::string& direction : directions) {
    // Only application data after the Finished record, or nothing (a check
    // that ended within its handshake), and never a byte outside a record.
    const std::string after = TwoAgentWordAfter(direction, "after_finished=");
    EXPECT_TRUE(after == "23" || after == "-") << direction;
    EXPECT_NE(direction.find("plain=no"), std::string::npos) << direction;
    carrying += after == "23" ? 1 : 0;
  }
  // The handshakes and the bytes each way went somewhere.
  EXPECT_GE(carrying, 2u) << ::testing::PrintToString(directions);
}

TEST_F(TwoAgentTest, WithoutLanEncryptionTheBytesAfterTheAcceptArePlainTunnelPackets) {
  TwoAgentCapture capture(work_, a_.port, b_.port);
  if (!capture.SkipReason().empty()) GTEST_SKIP() << capture.SkipReason();
  const std::string source = RandomFile("source", kTwoAgentCaptureSize);
  std::vector<std::string> directions;
  // Without encryption a side's accepted tunnel waits for its first bytes,
  // which no side sends before it opens a socket: only the sender's best
  // tunnel is certain.
  ASSERT_NO_FATAL_FAILURE(TransferUnderCapture(capture, source, R"("lan_encrypt_data": false)",
                                               Best::kSendersOnly, &directions));
  size_t carrying = 0;
  for (const std::string& direction : directions) {
    // A check that ended within its TLS handshake left nothing more.
    const size_t records =
        std::strtoull(TwoAgentWordAfter(direction, "after_count=").c_str(), nullptr, 10);
    if (records < 2) {
      EXPECT_NE(direction.find("plain=no"), std::string::npos) << direction;
      continue;
    }
    // Else after the Finished record one record, the handshake's
    // tunnel_connect or tunnel_accept; the rest (nothing on a tunnel left
    // idle) parses as tunnel packets.
    EXPECT_NE(direction.find("after_count=2 after_finished=23 "), std::string::npos) << direction;
    EXPECT_EQ(direction.find("parsed=False"), std::string::npos) << direction;
    // A socket's bytes in the clear: a's header and the file's first bytes,
    // or b's echo of them (as far as the capture kept them).
    const std::string sockets = TwoAgentWordAfter(direction, "data_sha1=");
    if (sockets == "-") continue;
    std::istringstream entries(sockets);
    for (std::string entry; std::getline(entries, entry, ';');) {
      const size_t bytes = std::strtoull(entry.c_str(), nullptr, 10);
      const std::string whole = entry.substr(entry.find(':') + 1, 40);
      const std::string afterHeader = entry.substr(entry.rfind(':') + 1);
      if (afterHeader == TwoAgentPrefixSha1(source, bytes - 9) ||
          whole == TwoAgentPrefixSha1(source, bytes)) {
        ++carrying;
      }
    }
  }
  // a's bytes to b and b's echo, in the clear; a capture that lost packets
  // may have cut one direction before its first data packet.
  if (capture.Dropped() == 0) {
    EXPECT_EQ(carrying, 2u) << ::testing::PrintToString(directions);
  } else {
    EXPECT_GE(carrying, 1u) << ::testing::PrintToString(directions);
  }
}

// One speed-test run of the two programs: the tunnels' transport, each
// side's direction, and which side opens the test socket.
struct SpeedTestCase {
  const char* name;
  const char* protocol;  // tunnel_protocols, and the transport's name
  const char* transport;
  const char* directionA;
  const char* directionB;
  bool aOpens;
  bool aMeasures;
  bool bMeasures;
  // An uploader alone runs longer, so that the downloader ends by its own
  // count of five seconds.
  const char* durationA;
  const char* durationB;
};

// The texts of the side's speed-test lines of kind ("status", "ext",
// "complete"), in order, but for the reports of failed connection attempts
// before the peer was found (a LAN ping's sender may not be listening where
// it sent from).
std::vector<std::string> TwoAgentSpeedLines(const std::string& log, const std::string& kind) {
  std::vector<std::string> texts;
  for (const std::string& line : TwoAgentLines(log, "speed " + kind + ": ")) {
    const std::string text = line.substr(kind.size() + 8);
    if (text.rfind("conn error [", 0) != 0) texts.push_back(text);
  }
  return texts;
}

size_t TwoAgentRateLines(const std::vector<std::string>& texts) {
  size_t count = 0;
  for (const std::string& text : texts) {
    const bool rate = text.size() > 2 && text.compare(text.size() - 2, 2, "/s") == 0 &&
                      text.find(' ') == text.rfind(' ') && text.rfind("SSL: ", 0) != 0;
    count += rate ? 1 : 0;
  }
  return count;
}

TEST_F(TwoAgentTest, ASpeedTestOfFiveSecondsGivesTheLinesOfEachDirection) {
  // a's PeerID is the smaller: with both directions on both sides b opens.
  const SpeedTestCase cases[] = {
      {"upload against download", "tcp", "TCP", "upload", "download", true, false, true, "8", "5"},
      {"both directions on both sides", "tcp", "TCP", "both", "both", false, true, true, "5", "5"},
      {"upload against download over uTP3", "utp3", "uTP3", "upload", "download", true, false, true,
       "8", "5"},
  };
  for (const SpeedTestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string protocols = std::string(R"("tunnel_protocols": ")") + c.protocol + "\"";
    Configure(a_, b_, protocols);
    Configure(b_, a_, protocols);
    const std::vector<std::string> common = {"--two-speed-packet-size", "262144"};
    std::vector<std::string> optionsA = {"--two-speed", c.directionA, "--two-speed-duration",
                                         c.durationA};
    std::vector<std::string> optionsB = {"--two-speed", c.directionB, "--two-speed-duration",
                                         c.durationB};
    optionsA.insert(optionsA.end(), common.begin(), common.end());
    optionsB.insert(optionsB.end(), common.begin(), common.end());
    Launch(a_, optionsA);
    Launch(b_, optionsB);
    for (TwoAgentSide* side : {&a_, &b_}) {
      ASSERT_TRUE(WaitForText(*side, "TwoAgent: speed complete: ", std::chrono::seconds(120)))
          << Log(a_) << Log(b_);
    }
    const std::string logA = Log(a_);
    const std::string logB = Log(b_);
    const std::vector<std::string> statusA = TwoAgentSpeedLines(logA, "status");
    const std::vector<std::string> statusB = TwoAgentSpeedLines(logB, "status");
    ASSERT_FALSE(statusA.empty());
    ASSERT_FALSE(statusB.empty());
    const std::string both = "upload/download";
    EXPECT_EQ(statusA.front(), std::string("starting speed test, direction: ") +
                                   (c.directionA == std::string("both") ? both : c.directionA));
    EXPECT_EQ(statusB.front(), std::string("starting speed test, direction: ") +
                                   (c.directionB == std::string("both") ? both : c.directionB));
    const std::vector<std::string>& opener = c.aOpens ? statusA : statusB;
    const std::vector<std::string>& acceptor = c.aOpens ? statusB : statusA;
    const std::string acceptorId = c.aOpens ? "0202" : "0101";
    const std::string openerId = c.aOpens ? "0101" : "0202";
    ASSERT_GE(opener.size(), 3u);
    EXPECT_EQ(opener[1].rfind("connecting to peer [" + acceptorId + "] 127.0.0.1:", 0), 0u)
        << opener[1];
    EXPECT_NE(opener[1].find(std::string(" transport:") + c.transport + " version: 4.1."),
              std::string::npos)
        << opener[1];
    EXPECT_EQ(opener[2], "connected");
    ASSERT_GE(acceptor.size(), 3u);
    EXPECT_EQ(acceptor[1], "got incoming connection from peer [" + openerId + "]");
    EXPECT_EQ(acceptor[2], "connected");
    EXPECT_EQ(CountOf(c.aOpens ? logB : logA, "connecting to peer ["), 0u);

    // A measuring side: one rate line a second and the average; the other
    // an empty last line. Only a side that uploads alone runs the TLS
    // benchmark. Over uTP3 each side's seconds give its socket's statistics
    // (from the second after they were switched on), over TCP nothing.
    for (bool a : {true, false}) {
      const bool measures = a ? c.aMeasures : c.bMeasures;
      const std::string& log = a ? logA : logB;
      const std::vector<std::string> complete = TwoAgentSpeedLines(log, "complete");
      const std::vector<std::string> ext = TwoAgentSpeedLines(log, "ext");
      SCOPED_TRACE(a ? "a" : "b");
      ASSERT_EQ(complete.size(), 1u);
      // The first second may end within a millisecond of the connect,
      // which makes no rate line. With both directions on both sides the
      // side that ends first cuts the other's last seconds short.
      const size_t rates = TwoAgentRateLines(a ? statusA : statusB);
      const bool both = c.directionA == std::string("both");
      if (measures) {
        EXPECT_TRUE(rates <= 5u && rates >= (both ? 2u : 4u)) << rates;
      } else {
        EXPECT_EQ(rates, 0u);
      }
      if (measures) {
        EXPECT_EQ(complete.front().rfind("average speed: ", 0), 0u) << complete.front();
        EXPECT_NE(complete.front().find("/s, min speed: "), std::string::npos);
        EXPECT_NE(complete.front().find("/s, max speed: "), std::string::npos);
      } else {
        EXPECT_EQ(complete.front(), "");
      }
      // A tunnel each way, should both have stayed, adds the routes.
      const bool uploadsAlone = (a ? c.directionA : c.directionB) == std::string("upload");
      const bool overUtp3 = c.transport == std::string("uTP3");
      size_t ssl = 0;
      size_t statistics = 0;
      for (const std::string& line : ext) {
        if (line.rfind("SSL: ", 0) == 0) {
          ++ssl;
        } else if (line.find(" odata={ ") != std::string::npos) {
          ++statistics;
        } else {
          EXPECT_TRUE(uploadsAlone && (line == "Possible routes:" || line.rfind("- ", 0) == 0))
              << line;
        }
      }
      EXPECT_EQ(ssl, uploadsAlone ? 1u : 0u) << log;
      if (overUtp3) {
        EXPECT_GE(statistics, 1u) << log;
        EXPECT_LE(statistics, 5u) << log;
      } else {
        EXPECT_EQ(statistics, 0u) << log;
      }
    }
    EXPECT_EQ(a_.program->Stop(), 0);
    EXPECT_EQ(b_.program->Stop(), 0);
  }
}

TEST_F(TwoAgentTest, WithTunnelsOverTcpAndUtp3TheUploaderListsOneRouteAnAddressItHas) {
  const std::string protocols = R"("tunnel_protocols": "tcp;utp3")";
  Configure(a_, b_, protocols);
  Configure(b_, a_, protocols);
  // The uploader ends first, while the downloader still holds its tunnels.
  Launch(a_, {"--two-speed", "upload", "--two-speed-duration", "4"});
  Launch(b_, {"--two-speed", "download", "--two-speed-duration", "60"});
  ASSERT_TRUE(WaitForText(a_, "TwoAgent: speed complete: ", std::chrono::seconds(120))) << Log(a_);
  // Its socket closed, the downloader ends too, with its average.
  ASSERT_TRUE(
      WaitForText(b_, "TwoAgent: speed complete: average speed: ", std::chrono::seconds(60)))
      << Log(b_);
  std::vector<std::string> routes;
  bool listed = false;
  const std::string log = Log(a_);
  for (const std::string& line : TwoAgentSpeedLines(log, "ext")) {
    if (line == "Possible routes:") {
      EXPECT_FALSE(listed);
      listed = true;
    } else if (listed) {
      routes.push_back(line);
    }
  }
  // Whether the discovery kept both tunnels, or dropped one that came up
  // beside the other, is its own choice: the uploader's last peer line
  // before its end says how many it had then; a single tunnel lists none.
  const size_t end = log.find("TwoAgent: speed complete: ");
  const size_t count = log.rfind(", tunnels: ", end);
  ASSERT_NE(count, std::string::npos) << log;
  const uint64_t tunnels = std::strtoull(log.c_str() + count + 11, nullptr, 10);
  if (tunnels < 2) {
    EXPECT_FALSE(listed) << log;
    EXPECT_EQ(a_.program->Stop(), 0);
    EXPECT_EQ(b_.program->Stop(), 0);
    return;
  }
  ASSERT_TRUE(listed) << log;
  ASSERT_FALSE(routes.empty());
  std::vector<std::string> addresses;
  size_t tested = 0;
  for (const std::string& route : routes) {
    ASSERT_EQ(route.rfind("- ", 0), 0u) << route;
    tested += route.find("Tested") != std::string::npos ? 1 : 0;
    const size_t at = route.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << route;
    addresses.push_back(route.substr(at, route.find(' ', at) - at));
  }
  // One line an address, and the tested tunnel's among them.
  std::vector<std::string> distinct = addresses;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct.size(), addresses.size()) << ::testing::PrintToString(routes);
  EXPECT_EQ(tested, 1u) << ::testing::PrintToString(routes);
  // The best tunnel's address comes first.
  EXPECT_TRUE(routes.front().rfind("- Tested (best): ", 0) == 0 ||
              routes.front().rfind("- Best: ", 0) == 0)
      << routes.front();
  EXPECT_EQ(a_.program->Stop(), 0);
  EXPECT_EQ(b_.program->Stop(), 0);
}

TEST_F(TwoAgentTest, ASpeedTestWithoutAPartnerOrWithARefusedPacketSizeFails) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> status;  // before the last line
    const char* logged;
  };
  const Case cases[] = {
      {"nobody answers within the connect time-out and the duration",
       {"--two-speed", "download", "--two-speed-duration", "1", "--two-speed-connect-timeout", "1"},
       {"starting speed test, direction: download"},
       nullptr},
      {"a packet size below 5 is refused at the start",
       {"--two-speed", "upload", "--two-speed-packet-size", "4"},
       {},
       "NET_SPEED: packet size 4 is outside 5 to 67108864 bytes"},
      {"a packet size above 64 MiB is refused at the start",
       {"--two-speed", "both", "--two-speed-packet-size", "67108865"},
       {},
       "NET_SPEED: packet size 67108865 is outside 5 to 67108864 bytes"},
  };
  // b never runs: a's known host is a port nobody listens on.
  Configure(a_, b_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch(a_, c.options);
    ASSERT_TRUE(WaitForText(a_, "TwoAgent: speed complete: ", std::chrono::seconds(120)))
        << Log(a_);
    const std::string log = Log(a_);
    EXPECT_EQ(TwoAgentSpeedLines(log, "status"), c.status);
    EXPECT_EQ(TwoAgentSpeedLines(log, "complete"), std::vector<std::string>{"test failed"});
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(a_.program->Stop(), 0);
  }
}

// One case of the scripted peer: what it sends and the reply it must get.
struct ScriptedPeerCase {
  const char* name;
  const char* protocols;              // tunnel_protocols of the agent
  bool ownPeerId;                     // "p" is the agent's own PeerID
  int size;                           // the dictionary's bytes (0: as it comes)
  std::vector<std::string> expected;  // each in the reply's JSON
};

TEST_F(TwoAgentTest, TheHandshakeAnswersAScriptedPeerThroughOpenSslClient) {
  const std::shared_ptr<FolderKey> key = FolderKey::Create(secret_, 1);
  ASSERT_NE(key, nullptr);
  const FolderKey::LegacyPsk psk = key->GetLegacyPsk();
  const std::string keyHex = LowerHex(psk.keyMaterial.data(), psk.keyMaterial.size());
  const std::string ownId = std::string(R"("p": {"hex": ")") + kPeerIdB + "\"}";
  const std::string accept = R"("m": "tunnel_accept")";
  const ScriptedPeerCase cases[] = {
      {"a peer of 2.0.9 is accepted with the program's version, PeerID and ifp",
       "tcp",
       false,
       0,
       {accept, R"("v": "4.1.1.2449")", ownId, R"("ifp": )"}},
      {"the own PeerID gets the error dictionary",
       "tcp",
       true,
       0,
       {R"({"code": 3, "m": "error", "message": "Peer disallowed", )" + ownId + "}"}},
      {"a handshake of 10,240 bytes is taken", "tcp", false, 10240, {accept}},
      {"a handshake of 10,241 bytes closes the link",
       "tcp",
       false,
       10241,
       {R"({"closed": true, "after": 0})"}},
      {"TCP is refused when only uTP is allowed",
       "utp",
       false,
       0,
       {R"("code": 4, "m": "error", "message": "Protocol TCP is disabled")"}},
  };
  std::string running;
  for (const ScriptedPeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (running != c.protocols) {
      if (b_.program) b_.program->Stop();
      Configure(b_, a_, std::string(R"("tunnel_protocols": ")") + c.protocols + "\"");
      Launch(b_);
      ASSERT_TRUE(WaitListening(b_)) << Log(b_);
      running = c.protocols;
    }
    std::vector<std::string> arguments = {
        "python3",    SourceDir() + "/tools/two-agent/scripted-peer.py",
        "--port",     std::to_string(b_.port),
        "--key-hex",  keyHex,
        "--identity", psk.identity};
    if (c.ownPeerId) {
      arguments.push_back("--p");
      arguments.push_back(kPeerIdB);
    }
    if (c.size != 0) {
      arguments.push_back("--size");
      arguments.push_back(std::to_string(c.size));
    }
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0);
    for (const std::string& expected : c.expected) {
      EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                 << result.output << Log(b_);
    }
    if (c.size > 10240) {
      EXPECT_TRUE(WaitForText(
          b_, "]: handshake size=" + std::to_string(c.size) + " is too large, aborting"));
    }
  }
}

}  // namespace
