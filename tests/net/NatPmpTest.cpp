/*
 * Plays the gateway for a NAT-PMP agent inside a network namespace and records how the agent asks,
 * renews, judges and removes port mappings. The test drives time itself: a tick runs Refresh once
 * on the service thread, while replies are handled asynchronously and awaited through log lines or
 * atomics. Each step says one line, and the collected output is compared as a whole at the end.
 * Steps build on the mapping state left by earlier ones, so their order cannot be changed freely.
 */
#include "net/mapping/NatPmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/LogCategory.h"
#include "net/ServiceConnectionManager.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "support/WaitFor.h"
#include "util/BigEndian.h"

namespace {

// A fake gateway's socket at address:port; -1 when it cannot be had.
int NatPmpTestSocket(const char* address, uint16_t port) {
  // Non-blocking, so that draining the socket ends when nothing is waiting instead of hanging the
  // test.
  const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  inet_pton(AF_INET, address, &bound.sin_addr);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) return -1;
  return descriptor;
}

// Every datagram waiting on the gateway's socket, in hexadecimal.
std::string NatPmpTestTake(int gateway) {
  std::string text;
  uint8_t buffer[64];
  for (;;) {
    const ssize_t got = recv(gateway, buffer, sizeof(buffer), 0);
    // An empty queue makes recv return -1, which ends the drain.
    if (got <= 0) break;
    if (!text.empty()) text += " ";
    for (ssize_t i = 0; i < got; ++i) {
      // Two digits and the terminating null.
      char digits[3];
      std::snprintf(digits, sizeof(digits), "%02x", buffer[i]);
      text += digits;
    }
  }
  // A visible word for silence keeps the expected output readable.
  return text.empty() ? "nothing" : text;
}

// A reply from socket to the agent at 127.0.0.2:5351.
void NatPmpTestReply(int from, const std::vector<uint8_t>& bytes) {
  sockaddr_in agent{};
  agent.sin_family = AF_INET;
  agent.sin_port = htons(NatPmp::kGatewayPort);
  inet_pton(AF_INET, "127.0.0.2", &agent.sin_addr);
  // The sending socket decides the source port the agent sees, which is what tells the gateway
  // from the stranger.
  if (sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&agent),
             sizeof(agent)) < 0) {
    std::perror("sendto");
  }
}

// opcode, result code, then the body's fields: a mapping reply (internal
// and external port, lifetime) or an external-address reply (address).
std::vector<uint8_t> NatPmpTestMapping(uint8_t opcode, uint16_t code, uint16_t internal,
                                       uint16_t external, uint32_t lifetime) {
  // Byte 0 stays 0, the protocol version. A reply's opcode is the request's plus 128: 129 answers
  // a UDP mapping, 130 a TCP mapping.
  std::vector<uint8_t> bytes(16, 0);
  bytes[1] = opcode;
  StoreBigEndian16(bytes.data() + 2, code);
  StoreBigEndian32(bytes.data() + 4, 77);
  StoreBigEndian16(bytes.data() + 8, internal);
  StoreBigEndian16(bytes.data() + 10, external);
  StoreBigEndian32(bytes.data() + 12, lifetime);
  return bytes;
}

// The length is a parameter because the address itself ends at byte 12; the test sends 16 bytes
// and expects the reply to be accepted.
std::vector<uint8_t> NatPmpTestAddress(size_t length, uint32_t address) {
  std::vector<uint8_t> bytes(length, 0);
  bytes[1] = 128;
  StoreBigEndian32(bytes.data() + 8, address);
  return bytes;
}

// What the mapper reported as the external address: the address, 1 when
// authoritative.
std::atomic<uint64_t> natPmpTestReported{0};

void NatPmpTestReport(const SockAddr& address, bool authoritative) {
  // Packs both values into one atomic, so a reader never sees an address with the wrong flag. The
  // flag is bit 0 and the address sits above it; widening to 64 bits first keeps the address's top
  // bit. 0 means that nothing was reported.
  natPmpTestReported.store(static_cast<uint64_t>(address.GetIPv4()) << 1 | (authoritative ? 1 : 0));
}

// The agent at 127.0.0.2 of a namespace's loopback: its gateway is
// 127.0.0.1, where the test plays the NAT-PMP box on port 5351.
TEST(NatPmpTest, MappingsAreAskedRenewedJudgedAndRemovedAsTheGatewayAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string output = RunInNetNamespace("", [](const NamespaceSay& say) {
    ServiceConnectionManager& service = *Net::GetServiceConnectionManager();
    LogCapture log(LogCategory::kPortMapping);
    const int gateway = NatPmpTestSocket("127.0.0.1", NatPmp::kGatewayPort);
    const int stranger = NatPmpTestSocket("127.0.0.1", 6000);
    if (gateway < 0 || stranger < 0) say("no gateway socket");
    NatPmp natPmp;
    natPmp.SetAddressReport(&NatPmpTestReport);
    // Waits for the task to finish, so what Refresh sent can be taken from the gateway's socket
    // straight away.
    const auto tick = [&service, &natPmp] {
      service.WaitThreadTask([&natPmp] { natPmp.Refresh(); });
    };
    // Polls for up to ten seconds, because a reply is handled on another thread at an unknown
    // moment.
    const auto logged = [&log](const std::string& text) {
      return WaitFor([&] { return log.Contains(text); }, std::chrono::seconds(10));
    };
    // The first tick clears old mappings with lifetime 0. The second asks for 3600 seconds (0e10)
    // and for the external address (0000). Port 40000 appears as 9c40, and TCP (02) goes out
    // before UDP (01).
    natPmp.MapPort(SockAddr::Parse("127.0.0.2"), 40000);
    tick();
    say("deletions " + NatPmpTestTake(gateway));
    tick();
    say("requests " + NatPmpTestTake(gateway));

    // Replies as a table: each ignored one is followed by one that shows.
    std::vector<uint8_t> cut = NatPmpTestMapping(129, 0, 40000, 1111, 3600);
    // 12 bytes are too short for a mapping reply. The address reply sent after it acts as a
    // marker: once its line is logged, the short one has been passed over, and the UDP port must
    // still be 0.
    cut.resize(12);
    NatPmpTestReply(gateway, cut);
    NatPmpTestReply(gateway, NatPmpTestAddress(16, 0x0B162101));
    const bool external = logged("NAT-PMP: Got external IP: 11.22.33.1");
    // The report follows the line.
    WaitFor([] { return natPmpTestReported.load() != 0; }, std::chrono::seconds(10));
    say(std::string("external ") + (external ? "yes" : "no") +
        " udp " + std::to_string(natPmp.mappedUdpPort.load()) + " reported " +
        std::to_string(natPmpTestReported.load()));
    NatPmpTestReply(gateway, NatPmpTestMapping(130, 0, 40000, 40001, 3600));
    say(std::string("tcp ") +
        (logged("NAT-PMP: Mapped TCP port 40001 -> 127.0.0.2:40000") ? "yes" : "no"));
    NatPmpTestReply(gateway, NatPmpTestMapping(129, 0, 40000, 40002, 0));
    // A granted lifetime of 0 sets the port but logs no line, so the wait is on the port itself.
    WaitFor([&] { return natPmp.mappedUdpPort.load() == 40002; }, std::chrono::seconds(10));
    say("udp " + std::to_string(natPmp.mappedUdpPort.load()) + " logged " +
        std::to_string(log.CountContaining("NAT-PMP: Mapped UDP")));
    // Another port of the gateway's host is not the gateway.
    NatPmpTestReply(stranger, NatPmpTestMapping(130, 0, 40000, 1234, 3600));
    // Doubles as the marker for the stranger's reply: when this refusal is logged, port 1234 has
    // been ignored. The refusal also leaves the earlier port 40001 in place.
    NatPmpTestReply(gateway, NatPmpTestMapping(130, 2, 40000, 0, 0));
    logged(
        "NAT-PMP: error: Not Authorized/Refused (e.g. box supports mapping, but user has "
        "turned feature off)");
    say("tcp after the stranger " + std::to_string(natPmp.mappedTcpPort.load()));
    NatPmpTestReply(gateway, NatPmpTestMapping(130, 9, 40000, 0, 0));
    say(std::string("code 9 ") +
        (logged("NAT-PMP: error: Unknown result code (NAT-PMP protocol violation?)") ? "yes"
                                                                                     : "no"));
    // Opcode 5 lacks the 128 that marks a reply.
    NatPmpTestReply(gateway, NatPmpTestMapping(5, 0, 0, 0, 0));
    say(std::string("request op ") +
        (logged("NAT-PMP: error: Invalid response op") ? "yes" : "no"));

    // Judged 11 ticks after the requests; mapped, so without the line.
    for (int i = 0; i < 10; ++i) tick();
    // The agent must still be waiting after the tenth tick and be finished after the eleventh.
    say(std::string("active after 10 ") + (natPmp.IsActive() ? "yes" : "no"));
    tick();
    say(std::string("active after 11 ") + (natPmp.IsActive() ? "yes" : "no") + " unable " +
        std::to_string(log.CountContaining("Unable to map port")));

    // Port 0 removes the port this agent mapped, and only that.
    natPmp.MapPort(SockAddr::Parse("127.0.0.2"), 0);
    // The removal names the port mapped earlier, 40000, with lifetime 0, for both protocols.
    tick();
    say("removal " + NatPmpTestTake(gateway));
    tick();
    natPmp.MapPort(SockAddr::Parse("127.0.0.2"), 0);
    tick();
    // Covers both ticks since the last take: once removed, the mapping is forgotten and a second
    // request for port 0 has nothing to delete.
    say("second removal " + NatPmpTestTake(gateway));

    // A gateway that never answers: the line once.
    natPmp.MapPort(SockAddr::Parse("127.0.0.2"), 40000);
    // Two ticks for deletions and requests, eleven until judgement, and five more to show that the
    // line is not repeated.
    for (int i = 0; i < 2 + 11 + 5; ++i) tick();
    NatPmpTestTake(gateway);
    say("silent gateway: unable " +
        std::to_string(log.CountContaining("NAT-PMP: Unable to map port with NAT-PMP.")));
    natPmp.Stop();
    // An empty task that returns only after the service thread has run it, so work queued earlier
    // by Stop is done before natPmp leaves scope and the sockets close.
    service.WaitThreadTask([] {});
    close(gateway);
    close(stranger);
  });
  // The last two lines are not said by the lambda above; they come from the namespace helper.
  EXPECT_EQ(output,
            "deletions 000200009c409c4000000000 000100009c409c4000000000\n"
            "requests 000200009c409c4000000e10 000100009c409c4000000e10 0000\n"
            // 11.22.33.1, authoritative.
            "external yes udp 0 reported " + std::to_string(0x0B162101ull << 1 | 1) + "\n"
            "tcp yes\n"
            "udp 40002 logged 0\n"
            "tcp after the stranger 40001\n"
            "code 9 yes\n"
            "request op yes\n"
            "active after 10 yes\n"
            "active after 11 no unable 0\n"
            "removal 000200009c409c4000000000 000100009c409c4000000000\n"
            "second removal nothing\n"
            "silent gateway: unable 1\n"
            "pipes released yes\n"
            "done\n");
}

}  // namespace
