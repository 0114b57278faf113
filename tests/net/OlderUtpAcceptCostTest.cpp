// What an accepted connection request costs each older generation before its
// first data: any address can hold its share of half-open sockets (and a few
// addresses the whole total) with requests of distinct connection ids, each
// for many seconds, so a socket waiting in its accepted state keeps no
// receive or send buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "UtpTestEnd.h"
#include "net/UTP2Socket.h"
#include "net/UtpSocket.h"
#include "net/UtpSocketTable.h"
#include "tests/support/AllocatedBytes.h"

namespace {

// A generation's connect request and first data packet: generation 1 (20
// bytes, 16-bit numbers) or UTP2 (12 bytes, 32-bit numbers), big-endian.
std::vector<uint8_t> OlderUtpAcceptPacket(int version, int type, uint16_t id, uint32_t seq,
                                          uint32_t ack, size_t payload) {
  const size_t header = version == 2 ? 20 : 12;
  std::vector<uint8_t> bytes(header + payload, 0);
  bytes[0] = static_cast<uint8_t>(type << 4 | version);
  bytes[2] = static_cast<uint8_t>(id >> 8);
  bytes[3] = static_cast<uint8_t>(id);
  if (version == 2) {
    bytes[4] = static_cast<uint8_t>(seq >> 8);
    bytes[5] = static_cast<uint8_t>(seq);
    bytes[6] = static_cast<uint8_t>(ack >> 8);
    bytes[7] = static_cast<uint8_t>(ack);
    bytes[18] = 0x10;  // window 1 MiB
  } else {
    for (int i = 0; i < 4; ++i) {
      bytes[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      bytes[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
  }
  return bytes;
}

bool OlderUtpHoldsNoBuffers(const UtpSocket& socket) {
  return socket.inbuf.Size() == 0 && socket.outbuf.Size() == 0;
}
bool OlderUtpHoldsNoBuffers(const UTP2Socket& socket) {
  return socket.bitmap.empty();
}

// Accepts requests of distinct ids from one address, as many as its share
// holds, and prints the bytes each kept, then completes the last handshake
// with data.
template <class Traits>
void OlderUtpAcceptCost(int version, const char* name, size_t bound) {
  SCOPED_TRACE(name);
  UtpMemoryLink link;
  std::atomic<uint32_t> packetSize{1400};
  UtpTestEnd<Traits> end(&link, 0, &packetSize);
  end.forward = false;
  constexpr int kRequests = static_cast<int>(UtpSocketTable<UtpSocket>::kHalfOpenPerHost) - 1;
  end.sent.reserve(4);
  end.states.reserve(4);
  // The first request makes what every later one shares.
  end.Receive(OlderUtpAcceptPacket(version, 4, 0x0100, 0x0500, 0, 0), 1);
  end.sent.clear();
  const size_t before = AllocatedBytes();
  for (int i = 1; i <= kRequests; ++i) {
    end.Receive(
        OlderUtpAcceptPacket(version, 4, static_cast<uint16_t>(0x0100 + 2 * i), 0x0500, 0, 0), 1);
    end.sent.clear();
  }
  const size_t perRequest = (AllocatedBytes() - before) / kRequests;
  std::printf("%s: %zu bytes per accepted connect request\n", name, perRequest);
  EXPECT_LE(perRequest, bound);
  ASSERT_NE(end.socket, nullptr);
  EXPECT_TRUE(OlderUtpHoldsNoBuffers(*end.socket));

  // The connector's first data completes the last handshake and is read.
  const auto lastId = static_cast<uint16_t>(0x0100 + 2 * kRequests);
  std::vector<uint8_t> data =
      OlderUtpAcceptPacket(version, 0, static_cast<uint16_t>(lastId + 1), 0x0501, 0xBEEE, 10);
  end.Receive(data, 1);
  EXPECT_EQ(end.received, 10u);
  // Data past a hole is held in the buffers made for it.
  data = OlderUtpAcceptPacket(version, 0, static_cast<uint16_t>(lastId + 1), 0x0503, 0xBEEE, 10);
  end.Receive(data, 1);
  EXPECT_FALSE(OlderUtpHoldsNoBuffers(*end.socket));
}

TEST(OlderUtpAcceptCostTest, AnAcceptedRequestKeepsNoBuffersBeforeItsFirstData) {
  // Generation 1: the socket's own record (the receive and send slots came
  // with it: 256 bytes more) and its place in the half-open rule (its age
  // and order, about 120 bytes). UTP2: its record and its congestion
  // controller (its 16,000-byte receive bitmap came with it).
  OlderUtpAcceptCost<Utp1Traits>(2, "generation 1", 1100);
  OlderUtpAcceptCost<Utp2Traits>(3, "UTP2", 4096);
}

}  // namespace
