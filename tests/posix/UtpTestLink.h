#pragma once
// What the link tests of the reliable-UDP transports share: the test link
// (two hosts, the sender's wire 25 ms each way at 100 Mbit/s with a
// 625,000-byte queue), the built qm-transport-cat run in its hosts, and the
// data they move.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/NetTopology.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "util/TimeBase.h"

// QM_LINK_FULL_SIZES=1: the full sizes, by hand; CI runs smaller ones.
inline bool TestLinkFullSizes() {
  const char* full = std::getenv("QM_LINK_FULL_SIZES");
  return full != nullptr && std::string(full) == "1";
}

inline double TestLinkSecondsSince(int64_t startNs) {
  return static_cast<double>(GetMonotonicNanoseconds() - startNs) / 1e9;
}

inline uint64_t TestLinkFileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// A file of pseudo-random bytes (xorshift from seed) of kib KiB.
inline void WriteTestLinkData(const std::string& path, uint64_t kib, uint64_t seed) {
  std::ofstream data(path, std::ios::binary);
  std::vector<char> block(1 << 10);
  uint64_t state = seed;
  for (uint64_t i = 0; i < kib; ++i) {
    for (char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    data.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The sender's wire: 25 ms each way at 100 Mbit/s, a 625,000-byte queue.
inline std::vector<std::string> TestLinkWire() {
  return {"-d", "25", "-b", "12500000", "-c", "625000"};
}

// The same wire with a delay of 25 +/- 10 ms that reorders, duplicating 2 %.
inline std::vector<std::string> TestLinkReorderingWire() {
  return {"-d", "25+10", "-N", "-D", "2", "-b", "12500000", "-c", "625000"};
}

// The two hosts (with IPv6 addresses too when asked), the sender's wire
// through a wirefilter of these options, loss each way.
inline void BuildTestLink(NetTopology& net, int lossPercent,
                          const std::vector<std::string>& wire = TestLinkWire(),
                          bool ipv6 = false) {
  net.AddSegment("net");
  net.AddHost("sender", "net");
  net.AddHost("receiver", "net");
  if (ipv6) {
    net.AddIpv6("sender");
    net.AddIpv6("receiver");
  }
  net.DelayWire("sender", wire);
  if (lossPercent > 0) net.AddLoss("receiver", lossPercent);
}

// One run of the program in a host of the link through sh (for its
// redirections); its standard error goes to <name>.log. prefix is shell text
// before its exec: assignments ("NAME=value"), which keep the program's pid
// that of the run, or a pipeline feeding its input ("cmd |"), which leaves
// the run's pid to the shell.
class TestLinkCat {
 public:
  TestLinkCat(const NetTopology& net, const std::string& host, const std::string& name,
              const std::string& arguments, const std::string& redirections,
              const std::string& prefix = "")
      : log_(net.Work() / (name + ".log")),
        program_(net.In(host, {"sh", "-c",
                               prefix + " exec '" + std::string(QM_TRANSPORT_CAT_PROGRAM) + "' " +
                                   arguments + " " + redirections}),
                 net.Work().Path(), log_) {}

  bool IsRunning() { return program_.IsRunning(); }
  int Kill() { return program_.Kill(); }
  pid_t Pid() const { return program_.GetPid(); }
  std::string Log() const { return ReadFileText(log_); }
  bool Says(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // "<bytes> <sha1>" of what it sent or received, from its closing line;
  // "(none)" before it wrote one.
  std::string Summary(bool sent) const {
    const std::string log = Log();
    const size_t at = log.find("transport-cat: sent ");
    if (at == std::string::npos) return "(none)";
    std::istringstream line(log.substr(at + 20));
    std::string sentBytes, word, sentHash, receivedBytes, receivedHash;
    line >> sentBytes >> word >> sentHash >> word >> receivedBytes >> word >> receivedHash;
    return sent ? sentBytes + " " + sentHash : receivedBytes + " " + receivedHash;
  }

 private:
  std::string log_;
  RunningProgram program_;
};

inline std::string TestLinkListener(const NetTopology& net, int port) {
  return "--listen " + net.Address("receiver") + ":" + std::to_string(port);
}
