// The built qm-transport-cat at both ends of a uTP or uTP2 connection on
// loopback, as separate processes, in the test's own network namespace: a connect nobody answers,
// and a receiver killed with SIGKILL, left dead or restarted at once on its port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/OwnNetNamespace.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/TimeBase.h"

namespace {

std::string OlderUtpCatProgram() {
  return QM_TRANSPORT_CAT_PROGRAM;
}

std::string OlderUtpFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t OlderUtpFileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// A loopback UDP port nothing held a moment ago.
uint16_t OlderUtpFreeUdpPort() {
  const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  close(descriptor);
  return ntohs(address.sin_port);
}

// One run of the program through sh (for its redirections); what it writes
// to standard error goes to <name>.log in the folder.
class OlderUtpCat {
 public:
  OlderUtpCat(const TempFolder& folder, const std::string& name, const std::string& arguments,
              const std::string& redirections)
      : log_(folder / (name + ".log")),
        program_(
            {"sh", "-c", "exec '" + OlderUtpCatProgram() + "' " + arguments + " " + redirections},
            folder.Path(), log_) {}

  bool Started() const { return program_.Started(); }
  bool IsRunning() { return program_.IsRunning(); }
  int Kill() { return program_.Kill(); }
  std::string Log() const { return OlderUtpFileText(log_); }
  bool Says(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  std::string log_;
  RunningProgram program_;
};

const char* const kOlderUtpCatTransports[] = {"utp", "utp2"};

std::string OlderUtpCatError(const char* transport, const char* reason) {
  return std::string("transport-cat: error ") +
         (std::string(transport) == "utp" ? "SE_NET_UTP_ERROR" : "SE_NET_UTP2_ERROR") +
         "  error: " + reason;
}

// A connect to a port where a socket reads nothing fails with the stack's
// time-out: generation 1 after its SYN at 0, 3, 6, 9 and 12 s (15 s), UTP2
// at 12 s.
TEST(OlderUtpProgramTest, ConnectToASilentPortFailsWithTheStacksTimeout) {
  ASSERT_TRUE(EnterOwnNetNamespace());
  TempFolder folder;
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const double seconds[] = {15, 12};
  std::vector<std::unique_ptr<OlderUtpCat>> cats;
  const int64_t startNs = GetMonotonicNanoseconds();
  for (const char* transport : kOlderUtpCatTransports) {
    cats.push_back(std::make_unique<OlderUtpCat>(
        folder, transport, "--connect " + target + " --transport " + transport,
        "</dev/null >/dev/null"));
    ASSERT_TRUE(cats.back()->Started());
  }
  std::vector<double> ended(cats.size(), -1);
  EXPECT_TRUE(WaitFor([&] {
    bool all = true;
    for (size_t i = 0; i < cats.size(); ++i) {
      if (ended[i] < 0 && !cats[i]->IsRunning())
        ended[i] = static_cast<double>(GetMonotonicNanoseconds() - startNs) / 1e9;
      all = all && ended[i] >= 0;
    }
    return all;
  }));
  close(silent);
  for (size_t i = 0; i < cats.size(); ++i) {
    const char* transport = kOlderUtpCatTransports[i];
    EXPECT_TRUE(cats[i]->Says(OlderUtpCatError(transport, "timeout"))) << cats[i]->Log();
    EXPECT_GE(ended[i], seconds[i]) << transport;
    EXPECT_LE(ended[i], seconds[i] + 15) << transport;
    std::printf("%s: connect to a silent port failed after %.1f s\n", transport, ended[i]);
  }
}

// A receiver killed with SIGKILL while the sender streams: left dead, the
// sender gives up with the stack's time-out within 45 s (its time-outs
// double from 1 s); restarted at once on its port, the new receiver resets
// the sender's next packet and the sender fails with "connection declined".
TEST(OlderUtpProgramTest, ReceiverKilledMidTransferFailsTheSender) {
  ASSERT_TRUE(EnterOwnNetNamespace());
  struct Case {
    const char* transport;
    bool restart;
    const char* reason;
  };
  const Case cases[] = {
      {"utp", false, "timeout"},
      {"utp2", false, "timeout"},
      {"utp", true, "connection declined"},
      {"utp2", true, "connection declined"},
  };
  TempFolder folder;
  struct Run {
    std::string name;
    uint16_t port = 0;
    std::unique_ptr<OlderUtpCat> receiver;
    std::unique_ptr<OlderUtpCat> sender;
    std::unique_ptr<OlderUtpCat> restarted;
    double failedAfter = -1;
  };
  std::vector<Run> runs(std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    const Case& c = cases[i];
    run.name = std::string(c.transport) + (c.restart ? "-restarted" : "-dead");
    run.port = OlderUtpFreeUdpPort();
    const std::string address = "127.0.0.1:" + std::to_string(run.port);
    run.receiver =
        std::make_unique<OlderUtpCat>(folder, run.name + "-receiver", "--listen " + address,
                                      "</dev/null >'" + folder / (run.name + ".out") + "'");
    ASSERT_TRUE(WaitFor([&] { return run.receiver->Says("listening on"); })) << run.receiver->Log();
    run.sender = std::make_unique<OlderUtpCat>(
        folder, run.name + "-sender", "--connect " + address + " --transport " + c.transport,
        "</dev/zero >/dev/null");
  }
  // The senders' input never ends, so that none can have written and closed
  // everything before its receiver dies (a closing sender takes the reset as
  // the end of its stream).
  for (Run& run : runs) {
    ASSERT_TRUE(WaitFor([&] {
      return OlderUtpFileSize(folder / (run.name + ".out")) >= (1u << 20);
    })) << run.name
        << ": " << run.sender->Log();
  }
  const int64_t killedNs = GetMonotonicNanoseconds();
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].receiver->Kill();
    if (cases[i].restart) {
      runs[i].restarted = std::make_unique<OlderUtpCat>(
          folder, runs[i].name + "-again", "--listen 127.0.0.1:" + std::to_string(runs[i].port),
          "</dev/null >/dev/null");
    }
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        bool all = true;
        for (Run& run : runs) {
          if (run.failedAfter < 0 && !run.sender->IsRunning())
            run.failedAfter = static_cast<double>(GetMonotonicNanoseconds() - killedNs) / 1e9;
          all = all && run.failedAfter >= 0;
        }
        return all;
      },
      std::chrono::seconds(90)));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    EXPECT_TRUE(run.sender->Says(OlderUtpCatError(cases[i].transport, cases[i].reason)))
        << run.name << ": " << run.sender->Log();
    EXPECT_GE(run.failedAfter, 0) << run.name;
    EXPECT_LE(run.failedAfter, 45) << run.name;
    std::printf("%s: the sender failed %.1f s after the kill\n", run.name.c_str(), run.failedAfter);
  }
}

// A connector's 32 MiB, its input closed right after the last write, reach
// the listener whole over both stacks (the ends' "sent ... sha1" and
// "received ... sha1" lines agree), and the listener ends cleanly at the end
// of the stream. (The listener cannot write first over these stacks: an
// accepted socket completes only with the connector's first data.)
TEST(OlderUtpProgramTest, CloseRightAfterTheLastWriteLosesNothing) {
  ASSERT_TRUE(EnterOwnNetNamespace());
  constexpr uint64_t kMiB = 32;
  const char* const transports[] = {"utp", "utp2"};
  TempFolder folder;
  {
    std::ofstream data(folder / "random.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t state = 88172645463325252ull;
    for (uint64_t i = 0; i < kMiB; ++i) {
      for (char& byte : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
      }
      data.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::vector<std::unique_ptr<OlderUtpCat>> ends;
  for (const char* transport : transports) {
    const std::string address = "127.0.0.1:" + std::to_string(OlderUtpFreeUdpPort());
    ends.push_back(std::make_unique<OlderUtpCat>(folder, std::string(transport) + "-listener",
                                                 "--listen " + address, "</dev/null >/dev/null"));
    ASSERT_TRUE(WaitFor([&] { return ends.back()->Says("listening on"); })) << ends.back()->Log();
    ends.push_back(
        std::make_unique<OlderUtpCat>(folder, std::string(transport) + "-connector",
                                      "--connect " + address + " --transport " + transport,
                                      "<'" + folder / "random.bin" + "' >/dev/null"));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::unique_ptr<OlderUtpCat>& end : ends)
          if (end->IsRunning()) return false;
        return true;
      },
      std::chrono::minutes(3)));
  // "<n> <hex>" of what an end sent or received, from its last line.
  const auto summary = [](const OlderUtpCat& end, bool sent) {
    const std::string log = end.Log();
    const size_t at = log.find("transport-cat: sent ");
    if (at == std::string::npos) return std::string("(none)");
    std::istringstream line(log.substr(at + 20));
    std::string sentBytes, word, sentHash, receivedBytes, receivedHash;
    line >> sentBytes >> word >> sentHash >> word >> receivedBytes >> word >> receivedHash;
    return sent ? sentBytes + " " + sentHash : receivedBytes + " " + receivedHash;
  };
  for (size_t i = 0; i < std::size(transports); ++i) {
    const OlderUtpCat& listener = *ends[2 * i];
    const OlderUtpCat& connector = *ends[2 * i + 1];
    SCOPED_TRACE(transports[i]);
    EXPECT_EQ(summary(connector, true).substr(0, summary(connector, true).find(' ')),
              std::to_string(kMiB << 20))
        << connector.Log();
    EXPECT_EQ(summary(listener, false), summary(connector, true)) << listener.Log();
    EXPECT_FALSE(listener.Says("transport-cat: error")) << listener.Log();
    EXPECT_FALSE(connector.Says("transport-cat: error")) << connector.Log();
  }
}

// The program never loads the settings store, whose keys are 0 until then:
// a UTP2 sender still paces at the rates of the settings' defaults, as an
// agent does, and not at a rate of 0. Every state its controller logs keeps
// the rate at or above the default smallest rate (262,144 bytes/s of
// 1,500-byte packets: 174.76 packets/s).
TEST(OlderUtpProgramTest, Utp2SenderPacesAtTheRatesOfTheSettingsDefaults) {
  ASSERT_TRUE(EnterOwnNetNamespace());
  TempFolder folder;
  const std::string address = "127.0.0.1:" + std::to_string(OlderUtpFreeUdpPort());
  OlderUtpCat listener(folder, "listener", "--listen " + address, "</dev/null >/dev/null");
  ASSERT_TRUE(WaitFor([&] { return listener.Says("listening on"); })) << listener.Log();
  const std::string log = folder / "connector-network.log";
  OlderUtpCat connector(
      folder, "connector",
      "--connect " + address + " --transport utp2 --log '" + log + "' --log-mask 1",
      "</dev/zero >/dev/null");
  // The rate of each controller state logged (a line every 100 ms while
  // packets move), with the line.
  const auto rates = [&log] {
    const std::string text = OlderUtpFileText(log);
    std::vector<std::pair<float, std::string>> found;
    for (size_t at = text.find("cub[ x:"); at != std::string::npos;
         at = text.find("cub[ x:", at + 1)) {
      float x = 0;
      float rate = -1;
      std::sscanf(text.c_str() + at, "cub[ x:%f rate:%f", &x, &rate);
      found.emplace_back(rate, text.substr(at, text.find('\n', at) - at));
    }
    return found;
  };
  ASSERT_TRUE(WaitFor([&] { return rates().size() >= 5; })) << OlderUtpFileText(log);
  connector.Kill();
  listener.Kill();
  for (const auto& [rate, line] : rates()) EXPECT_GE(rate, 174.7f) << line;
}

}  // namespace
