// The peer port's search: the first candidate, and binds of TCP and of UDP
// over both families moved from port to port until they share one, on the
// kernel's loopback with a port held by another program.
#include "net/PortBinding.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "net/TcpSocket.h"
#include "net/UdpSocket.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/ExitStatus.h"

namespace {

const SockAddr kLoopback4(0x7F000001u, 0);

SockAddr Loopback6() {
  static constexpr uint8_t kBytes[SockAddr::kAddressSize] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return SockAddr(kBytes, 0);
}

// The settings the choice reads, put back when the test ends.
class PortSettings {
 public:
  PortSettings()
      : wanted_(CoreSettings().bind_port.load()),
        previous_(CoreSettings().actual_bind_port.load()) {}
  ~PortSettings() {
    CoreSettings().bind_port.store(wanted_);
    CoreSettings().actual_bind_port.store(previous_);
  }
  void Set(int32_t wanted, int32_t previous) {
    CoreSettings().bind_port.store(wanted);
    CoreSettings().actual_bind_port.store(previous);
  }

 private:
  const int32_t wanted_;
  const int32_t previous_;
};

// Hooks on real sockets: TCP listeners on both loopback addresses, and one
// UDP socket per manager. The managers are markers that the hooks tell
// apart; nothing dereferences them.
class LoopbackBinding final : public PortBinding {
 public:
  UDPSocketManager* const kUdp4 = reinterpret_cast<UDPSocketManager*>(&udp4Marker_);
  UDPSocketManager* const kUdp6 = reinterpret_cast<UDPSocketManager*>(&udp6Marker_);

  bool autoSelect = true;
  bool withUdp6 = true;
  std::vector<std::string> calls;
  std::unique_ptr<TcpSocket> tcp4;
  std::unique_ptr<TcpSocket> tcp6;
  std::unique_ptr<UdpSocket> udp4;
  std::unique_ptr<UdpSocket> udp6;

 protected:
  bool CanAutoSelectPort() override { return autoSelect; }
  UDPSocketManager* GetUdp4Manager() override { return kUdp4; }
  UDPSocketManager* GetUdp6Manager() override { return withUdp6 ? kUdp6 : nullptr; }
  bool BindTcp(const SockAddr& addr4, const SockAddr& addr6) override {
    auto listener4 = std::make_unique<TcpSocket>(addr4);
    auto listener6 = std::make_unique<TcpSocket>(addr6);
    const bool bound = listener4->Listen(addr4) && listener6->Listen(addr6);
    calls.push_back("tcp " + std::to_string(addr4.GetPort()) + (bound ? " ok" : " busy"));
    if (!bound) return false;
    tcp4 = std::move(listener4);
    tcp6 = std::move(listener6);
    return true;
  }
  bool BindUdp(UDPSocketManager* manager, const SockAddr& address) override {
    auto socket = std::make_unique<UdpSocket>();
    const bool bound = socket->Create(address) && socket->Bind(address) == 0;
    calls.push_back(std::string(manager == kUdp4 ? "udp4 " : "udp6 ") +
                    std::to_string(address.GetPort()) + (bound ? " ok" : " busy"));
    if (bound) (manager == kUdp4 ? udp4 : udp6) = std::move(socket);
    return bound;
  }

 private:
  int udp4Marker_ = 0;
  int udp6Marker_ = 0;
};

// Hooks that bind nothing: TCP is busy at the ports listed, UDP always binds.
class ScriptedBinding final : public PortBinding {
 public:
  bool autoSelect = true;
  std::vector<uint16_t> busyTcp;
  std::vector<uint16_t> tcpTried;

 protected:
  bool CanAutoSelectPort() override { return autoSelect; }
  bool BindTcp(const SockAddr& addr4, const SockAddr&) override {
    tcpTried.push_back(addr4.GetPort());
    for (uint16_t busy : busyTcp) {
      if (busy == addr4.GetPort()) return false;
    }
    return true;
  }
  bool BindUdp(UDPSocketManager*, const SockAddr&) override { return true; }
};

TEST(PortBinding, TheFirstCandidate) {
  PortSettings settings;
  const struct {
    int32_t configured;
    int32_t previous;
    bool autoSelect;
    int32_t port;  // -1: random in 10000..64999
  } kCases[] = {{4000, 0, true, 4000},   {4000, 20000, false, 4000}, {0, 10000, true, 10000},
                {0, 65000, true, 65000}, {0, 9999, true, -1},        {0, 65001, true, -1},
                {0, 0, true, -1},        {0, 20000, false, 0},       {0, 0, false, 0}};
  for (const auto& c : kCases) {
    settings.Set(c.configured, c.previous);
    for (int draw = 0; draw < (c.port == -1 ? 200 : 1); ++draw) {
      ScriptedBinding binding;
      binding.autoSelect = c.autoSelect;
      const uint16_t port = binding.ChoosePort();
      if (c.port == -1) {
        EXPECT_GE(port, 10000) << c.previous;
        EXPECT_LE(port, 64999) << c.previous;
      } else {
        EXPECT_EQ(port, c.port) << c.configured << " " << c.previous;
      }
    }
  }
}

TEST(PortBinding, ACandidateAbove65000WrapsTo10000) {
  ScriptedBinding binding;
  binding.busyTcp = {64999, 65000};
  SockAddr addr4 = kLoopback4;
  SockAddr addr6 = Loopback6();
  ASSERT_TRUE(binding.BindFirstFree(addr4, addr6, 64999));
  EXPECT_EQ(binding.tcpTried, (std::vector<uint16_t>{64999, 65000, 10000}));
  EXPECT_EQ(binding.GetBoundPort(), 10000);
  // Bound everywhere: nothing is tried again.
  EXPECT_TRUE(binding.TryBindAll(addr4, addr6, 10001));
  EXPECT_EQ(binding.tcpTried.size(), 3u);
}

// A loopback port with a TCP listener of another program on it.
// Whether TCP and UDP over IPv4 and UDP over IPv6 can bind the loopback port
// at this moment.
bool IsFreeEverywhere(int port) {
  const auto bindsOn = [port](int family, int type) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int bound;
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      address.sin6_addr = in6addr_loopback;
      bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    close(fd);
    return bound == 0;
  };
  return bindsOn(AF_INET, SOCK_STREAM) && bindsOn(AF_INET, SOCK_DGRAM) &&
         bindsOn(AF_INET6, SOCK_DGRAM);
}

class HeldPortTest : public testing::Test {
 protected:
  void SetUp() override {
    // A port below the kernel's range for outgoing connections, free with
    // the next one for every protocol the search binds: a port the kernel
    // handed out would have its neighbour in that range, where the sockets
    // of tests running beside this one take ports at random.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> candidates(20000, 31000);
    for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
      const auto candidate = static_cast<uint16_t>(candidates(random));
      if (IsFreeEverywhere(candidate) && IsFreeEverywhere(candidate + 1)) port_ = candidate;
    }
    ASSERT_NE(port_, 0);
    socat_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{
            "socat", "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1", "STDOUT"},
        folder_.Path(), folder_ / "socat.txt");
    ASSERT_TRUE(socat_->Started());
    ASSERT_TRUE(WaitFor([this] {
      std::string output;
      return RunProgram({"ss", "-ltnH", "sport = :" + std::to_string(port_)}, output) &&
             !output.empty();
    }));
  }

  TempFolder folder_;
  uint16_t port_ = 0;
  std::unique_ptr<RunningProgram> socat_;
  SockAddr addr4_ = kLoopback4;
  SockAddr addr6_ = Loopback6();
};

TEST_F(HeldPortTest, EveryTransportMovesToTheNextPortWhereTcpBinds) {
  LoopbackBinding binding;
  EXPECT_FALSE(binding.TryBindAll(addr4_, addr6_, port_));
  EXPECT_FALSE(binding.IsTcpBound());
  EXPECT_TRUE(binding.IsUdp4Bound());
  EXPECT_EQ(binding.GetUdp6Port(), port_);
  const uint16_t next = static_cast<uint16_t>(port_ + 1);
  ASSERT_TRUE(binding.TryBindAll(addr4_, addr6_, next));
  const std::string p = std::to_string(port_);
  const std::string n = std::to_string(next);
  EXPECT_EQ(binding.calls, (std::vector<std::string>{"tcp " + p + " busy", "udp4 " + p + " ok",
                                                     "udp6 " + p + " ok", "tcp " + n + " ok",
                                                     "udp4 " + n + " ok", "udp6 " + n + " ok"}));
  EXPECT_EQ(binding.GetBoundPort(), next);
  EXPECT_EQ(binding.tcp4->GetLocalPort(), next);
  EXPECT_EQ(binding.tcp6->GetLocalPort(), next);
  EXPECT_EQ(binding.udp4->GetLocalPort(), next);
  EXPECT_EQ(binding.udp6->GetLocalPort(), next);
  // The UDP sockets at the held port were let go.
  UdpSocket again;
  ASSERT_TRUE(again.Create(addr4_));
  EXPECT_EQ(again.Bind(SockAddr(0x7F000001u, port_)), 0);
}

TEST_F(HeldPortTest, TheSearchEndsAtTheNextFreePort) {
  LoopbackBinding binding;
  ASSERT_TRUE(binding.BindFirstFree(addr4_, addr6_, port_));
  EXPECT_EQ(binding.GetBoundPort(), port_ + 1);
  EXPECT_EQ(binding.GetTcpPort(), port_ + 1);
  EXPECT_EQ(binding.GetUdp4Port(), port_ + 1);
  EXPECT_EQ(binding.GetUdp6Port(), port_ + 1);
}

TEST_F(HeldPortTest, WithoutUdp6TcpAndUdp4Suffice) {
  LoopbackBinding binding;
  binding.withUdp6 = false;
  const uint16_t next = static_cast<uint16_t>(port_ + 1);
  ASSERT_TRUE(binding.TryBindAll(addr4_, addr6_, next));
  EXPECT_EQ(binding.calls, (std::vector<std::string>{"tcp " + std::to_string(next) + " ok",
                                                     "udp4 " + std::to_string(next) + " ok"}));
  EXPECT_TRUE(binding.IsUdp6Bound());
}

TEST_F(HeldPortTest, APortThatMayNotMoveEndsTheAgentWhenTcpIsBusy) {
  PortSettings settings;
  settings.Set(0, 0);
  SyncMessageThread::Instance().SetStopFlag(false);
  SyncMessageThread::Instance().ClearMessageQueue();
  LogCapture log;
  LoopbackBinding binding;
  binding.autoSelect = false;
  EXPECT_EQ(binding.ChoosePort(), 0) << "the listen step's -2";
  EXPECT_TRUE(binding.TryBindAll(addr4_, addr6_, port_));
  EXPECT_EQ(binding.calls, std::vector<std::string>{"tcp " + std::to_string(port_) + " busy"});
  EXPECT_EQ(binding.GetTcpPort(), 0);
  EXPECT_EQ(binding.GetUdp4Port(), 0);
  EXPECT_EQ(binding.GetUdp6Port(), 0);
  EXPECT_EQ(binding.GetBoundPort(), 0);
  EXPECT_TRUE(log.Contains("Quit reason: Listening port is busy and auto select is not possible"));
  {
    ScopedCoreLock lock;
    SyncMessageThread::Instance().PumpMessages();
  }
  EXPECT_EQ(GetExitCode(), -3);
  EXPECT_EQ(GetExitReason(), "Listening port is busy and auto select is not possible");
  SetExitStatus(0, "", 0);
}

}  // namespace
