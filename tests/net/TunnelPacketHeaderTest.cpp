/*
 * Checks the bytes tunnels write against packets packed separately by Python's struct module, and
 * checks how the remote's version picks the header and the open type. The helpers build a tunnel
 * whose remote has already sent a ping, open a virtual socket on it, and return what one write or
 * ping puts on the wire. The remaining tests look at how a payload is handed to the chain below:
 * joined to its header in one write where there is room, and still complete when that chain only
 * queues.
 */
#include "net/TunnelPacketHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/RunTool.h"
#include "../support/TunnelFakes.h"

namespace {

using V1 = TunnelConnectionVersion1Traits;
using V2 = TunnelConnectionVersion2Traits;

// Upper-case hexadecimal, as python3's bytes.hex().upper() writes it.
std::string FormatsHex(const std::vector<uint8_t>& bytes) {
  return ByteVector(bytes.data(), bytes.size()).ToString();
}

// The pattern must match payload() in the Python program below. It repeats every 251 bytes, which
// does not divide the 1462 byte packet payload, so the second packet starts with 207 rather than 0
// and swapped packets would show.
std::vector<uint8_t> FormatsPayload(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

// A remote that has sent one packet (so that pings go out), with no owner.
template <typename Traits>
struct SpokenTunnel {
  explicit SpokenTunnel(HandDrivenNetwork& network, uint32_t remoteVersion)
      : link(network, nullptr, TunnelWireOptions{.remoteVersion = remoteVersion}) {
    link.wire->Feed(BuildTunnelPacket<Traits>(TunnelPacketHeader::kPing, 0));
  }
  // Declare this after its network: it is then destroyed first, and the tunnel is let go while the
  // network still exists.
  ~SpokenTunnel() { link.Release(); }
  TunnelOnWire<Traits> link;
};

// The bytes a virtual socket of a fresh tunnel writes for one write of
// count bytes (its open packet left out).
// A virtual socket of the tunnel, its open packet taken off the wire.
template <typename Traits>
TunnelledSocket* FormatsOpen(HandDrivenNetwork& network, SpokenTunnel<Traits>& spoken) {
  // The socket has no reader, so the caller has to end it with CloseNT().
  TunnelledSocket* socket =
      spoken.link.tunnel->ConnectVirtualSocket(nullptr, TunnelCommand::kPeerMessageConnection,
                                               ByteVector(), TunnelledSocket::Timeout::kNone);
  network.Settle();
  // Settled first, so that the open packet is on the wire by now and is dropped here instead of
  // showing up in the caller's comparison.
  spoken.link.wire->TakeSent();
  return socket;
}

// The tunnel picks the socket's id, so it is handed back through id for the caller to build the
// expected packets with.
template <typename Traits>
std::vector<uint8_t> FormatsWrite(uint32_t remoteVersion, size_t count, uint32_t* id,
                                  bool* success) {
  HandDrivenNetwork network;
  SpokenTunnel<Traits> spoken(network, remoteVersion);
  TunnelledSocket* socket = FormatsOpen(network, spoken);
  *id = socket->GetId();
  const std::vector<uint8_t> payload = FormatsPayload(count);
  *success = socket->Write(std::span<const uint8_t>(payload));
  network.Settle();
  // Taken before the socket is closed, so that nothing the close writes gets into the result.
  std::vector<uint8_t> sent = spoken.link.wire->TakeSent();
  socket->CloseNT();
  network.Settle();
  return sent;
}

// The ping a tunnel writes once its remote has spoken.
template <typename Traits>
std::string FormatsPing(uint32_t remoteVersion) {
  HandDrivenNetwork network;
  SpokenTunnel<Traits> spoken(network, remoteVersion);
  // Leaves only what SendPing() writes for the comparison.
  spoken.link.wire->TakeSent();
  spoken.link.tunnel->SendPing();
  return FormatsHex(spoken.link.wire->TakeSent());
}

TEST(TunnelPacketHeaderTest, PingsAndDataPacketsAreTheBytesPythonsStructComputes) {
  // Each case: what we wrote, and the python3 expression of the same packets.
  std::vector<std::string> ours;
  // In both layouts the length counts the header: 8 bytes in version 1, where it is a 16 bit
  // field, and 10 in version 2, where it has 32 bits.
  std::string program =
      "import struct\n"
      "def payload(n): return bytes(i % 251 for i in range(n))\n"
      "def v1(t, i, p=b''): return struct.pack('>HBBI', 8 + len(p), 1, t, i) + p\n"
      "def v2(t, i, p=b''): return struct.pack('>BIBI', 2, 10 + len(p), t, i) + p\n"
      "cases = []\n";
  ours.push_back(FormatsPing<V1>(0x02000000));
  program += "cases.append(v1(5, 0))\n";
  ours.push_back(FormatsPing<V2>(0x04010000));
  program += "cases.append(v2(5, 0))\n";
  // Sizes around the version 1 limit of 1462 payload bytes a packet: 1462 fits in one, 1463 needs
  // a second for its last byte, 2924 fills exactly two, and 0 succeeds without writing anything.
  for (size_t count : {size_t{1462}, size_t{1463}, size_t{2924}, size_t{0}}) {
    uint32_t id = 0;
    bool success = false;
    ours.push_back(FormatsHex(FormatsWrite<V1>(0x02000000, count, &id, &success)));
    EXPECT_TRUE(success) << count;
    program += "n, i = " + std::to_string(count) + ", " + std::to_string(id) +
               "\np = payload(n)\n"
               "cases.append(b''.join(v1(3, i, p[o:o + 1462]) for o in range(0, n, 1462)))\n";
  }
  {
    uint32_t id = 0;
    bool success = false;
    // Far past the version 1 limit, yet version 2 sends it as a single packet.
    ours.push_back(FormatsHex(FormatsWrite<V2>(0x04000000, 100000, &id, &success)));
    EXPECT_TRUE(success);
    program += "cases.append(v2(3, " + std::to_string(id) + ", payload(100000)))\n";
  }
  program += "for c in cases: print(c.hex().upper())\n";
  const ToolResult python = RunTool({"python3", "-c", program});
  ASSERT_EQ(python.exitCode, 0);
  std::string expected;
  // The write of 0 bytes gives an empty line on both sides, so the outputs still match line by
  // line.
  for (const std::string& line : ours) expected += line + "\n";
  EXPECT_EQ(python.output, expected);
  // The headers as the formats name them.
  EXPECT_EQ(ours[0], "0008010500000000");
  EXPECT_EQ(ours[1], "020000000A0500000000");
  // 05BE is 1462 + 8 = 1470, followed by version 1 and type 3.
  EXPECT_EQ(ours[2].substr(0, 8), "05BE0103");
  EXPECT_EQ(ours[5], "");
  // Version 2, then the length 000186AA, which is 100000 + 10, then type 3.
  EXPECT_EQ(ours[6].substr(0, 12), "02000186AA03");
}

TEST(TunnelPacketHeaderTest, TheRemotesVersionChoosesTheHeaderAndTheOpenType) {
  // The values on either side of each switch: the version 2 header starts at 0x02020000, and an
  // open type of its own for each command at 0x04000000. Remotes below that get the plain open,
  // type 1, whatever the command.
  EXPECT_FALSE(TunnelUsesVersion2(0x0201FFFF));
  EXPECT_TRUE(TunnelUsesVersion2(0x02020000));
  EXPECT_EQ(TunnelOpenPacketType(TunnelCommand::kClusterTransfer, 0x03FFFFFF), 1);
  EXPECT_EQ(TunnelOpenPacketType(TunnelCommand::kClusterTransfer, 0x04000000), 21);

  // On the wire: the open packet of a socket to each remote, with its share id.
  for (const auto& [version, type] :
       std::vector<std::pair<uint32_t, uint8_t>>{{0x03FFFFFF, 1}, {0x04000000, 8}}) {
    HandDrivenNetwork network;
    TunnelOnWire<V2> link(network, nullptr, TunnelWireOptions{.remoteVersion = version});
    const ByteVector share("abc", 3);
    TunnelledSocket* socket = link.tunnel->ConnectVirtualSocket(
        nullptr, TunnelCommand::kPeerMessageConnection, share, TunnelledSocket::Timeout::kNone);
    network.Settle();
    const std::vector<TunnelTestPacket> packets = ParseTunnelPackets<V2>(link.wire->TakeSent());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, type);
    EXPECT_EQ(packets[0].id, socket->GetId());
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
    socket->CloseNT();
    link.Release();
  }
}

TEST(TunnelPacketHeaderTest, AVersion2WriteOfASpanWithRoomInFrontGoesDownWhole) {
  HandDrivenNetwork network;
  TunnelOnWire<V2> link(network, nullptr);
  link.wire->Feed(BuildTunnelPacket<V2>(TunnelPacketHeader::kPing, 0));
  TunnelledSocket* socket =
      link.tunnel->ConnectVirtualSocket(nullptr, TunnelCommand::kPeerMessageConnection,
                                        ByteVector(), TunnelledSocket::Timeout::kNone);
  network.Settle();
  // Ten bytes is exactly the version 2 header, so it can be written into the same buffer right
  // before the payload; with no room it needs a write of its own.
  for (size_t room : {size_t{10}, size_t{0}}) {
    SCOPED_TRACE(room);
    link.wire->TakeSent();
    const size_t writesBefore = link.wire->writes;
    PacketSpan span = socket->AllocSpan(room + 5);
    // Moves the start of the span past the room, which leaves those bytes in front of the payload
    // free for the header.
    span.data += room;
    span.length = 5;
    std::copy_n("hello", 5, span.data);
    EXPECT_TRUE(socket->Write(std::move(span)));
    // The counter runs on over both rounds, so only the difference counts. The packet on the wire
    // is the same either way.
    EXPECT_EQ(link.wire->writes - writesBefore, room != 0 ? 1u : 2u);
    const std::vector<TunnelTestPacket> packets = ParseTunnelPackets<V2>(link.wire->TakeSent());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (TunnelTestPacket{3, socket->GetId(), {'h', 'e', 'l', 'l', 'o'}}));
  }
  socket->CloseNT();
  link.Release();
}

// A socket end answers false for bytes it only queued: every payload still
// follows its header, in both versions and through both write forms.
template <typename Traits>
void FormatsQueuedWrites(uint32_t remoteVersion, size_t count, size_t packets) {
  HandDrivenNetwork network;
  SpokenTunnel<Traits> spoken(network, remoteVersion);
  TunnelledSocket* socket = FormatsOpen(network, spoken);
  // Set only after the open packet is gone, so that just the two data writes meet a wire that
  // answers false. Both are still expected to report success, since queued bytes are not lost.
  spoken.link.wire->queues = true;
  const std::vector<uint8_t> payload = FormatsPayload(count);
  EXPECT_TRUE(socket->Write(std::span<const uint8_t>(payload)));
  PacketSpan span = socket->AllocSpan(count);
  std::copy(payload.begin(), payload.end(), span.data);
  EXPECT_TRUE(socket->Write(std::move(span)));
  network.Settle();
  std::vector<uint8_t> carried;
  const std::vector<TunnelTestPacket> sent =
      ParseTunnelPackets<Traits>(spoken.link.wire->TakeSent());
  // Each of the two write forms sends the payload once, so version 1 with 2924 bytes gives 2
  // packets a write and 4 in all, and version 2 gives 2. Joined in order, their payloads must be
  // the original twice over.
  EXPECT_EQ(sent.size(), 2 * packets);
  for (const TunnelTestPacket& packet : sent) {
    EXPECT_EQ(packet.type, TunnelPacketHeader::kData);
    carried.insert(carried.end(), packet.payload.begin(), packet.payload.end());
  }
  std::vector<uint8_t> twice = payload;
  twice.insert(twice.end(), payload.begin(), payload.end());
  EXPECT_EQ(carried, twice);
  socket->CloseNT();
  network.Settle();
}

TEST(TunnelPacketHeaderTest, APayloadFollowsItsHeaderWhenTheChainBelowOnlyQueues) {
  FormatsQueuedWrites<V1>(0x0201FFFF, 2924, 2);
  FormatsQueuedWrites<V2>(0x04000000, 100000, 1);
}

}  // namespace
