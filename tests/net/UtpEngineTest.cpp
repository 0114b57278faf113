#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "UtpTestEnd.h"
#include "net/UtpContext.h"
#include "net/UtpEngine.h"
#include "net/UtpSocket.h"

namespace {

using Utp1End = UtpTestEnd<Utp1Traits>;
using Utp1Pair = UtpTestPair<Utp1Traits>;

std::vector<uint8_t> Utp1Packet(int type, uint16_t id, uint16_t seq, uint16_t ack,
                                size_t payload = 0) {
  std::vector<uint8_t> bytes(20 + payload, 0);
  bytes[0] = static_cast<uint8_t>(type << 4 | 2);
  bytes[2] = static_cast<uint8_t>(id >> 8);
  bytes[3] = static_cast<uint8_t>(id);
  bytes[4] = static_cast<uint8_t>(seq >> 8);
  bytes[5] = static_cast<uint8_t>(seq);
  bytes[6] = static_cast<uint8_t>(ack >> 8);
  bytes[7] = static_cast<uint8_t>(ack);
  bytes[18] = 0x10;  // window 1 MiB
  return bytes;
}

class UtpEngineTest : public ::testing::Test {
 protected:
  UtpMemoryLink link_;
  std::atomic<uint32_t> packetSize_{1400};
};

}  // namespace

TEST_F(UtpEngineTest, DatagramsOfOtherTransportsAreRefused) {
  Utp1End end(&link_, 0, &packetSize_);
  const std::vector<uint8_t> data = Utp1Packet(0, 0x1234, 0x42, 0);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    size_t length;
  } cases[] = {
      {"19 bytes", 0, 0x02, 19}, {"version 1", 0, 0x01, 20},       {"version 3", 0, 0x03, 20},
      {"type 5", 0, 0x52, 20},   {"first byte 0x50", 0, 0x50, 20}, {"extension 3", 1, 3, 20},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = data;
    bytes[c.offset] = c.value;
    bytes.resize(c.length);
    EXPECT_EQ(end.Receive(bytes, 1), 0) << c.what;
  }
  EXPECT_TRUE(end.sent.empty());
  EXPECT_EQ(end.Receive(data, 1), 1);
}

TEST_F(UtpEngineTest, UnknownConnectionIsResetOncePerRecordLifetime) {
  Utp1End end(&link_, 0, &packetSize_);
  end.forward = false;
  const std::vector<uint8_t> data = UtpHex("02001234004200000000000000000000000000000");
  ASSERT_EQ(data.size(), 20u);
  ASSERT_EQ(end.Receive(data, 1), 1);
  ASSERT_EQ(end.sent.size(), 1u);
  EXPECT_EQ(end.sent[0], UtpHex("32001234beef0042000000000000000000000000"));
  // Repeats less than 10 s apart keep the record alive and draw nothing.
  for (int i = 0; i < 3; ++i) {
    link_.nowUs += 9000000;
    UtpEngine::CheckTimeouts(end.context);
    EXPECT_EQ(end.Receive(data, 1), 1);
  }
  EXPECT_EQ(end.sent.size(), 1u);
  link_.nowUs += 10000000;
  UtpEngine::CheckTimeouts(end.context);
  end.Receive(data, 1);
  EXPECT_EQ(end.sent.size(), 2u);

  // 1,001 records are the most held; a packet beyond them is not answered.
  end.sent.clear();
  for (uint16_t id = 1; id <= 1001; ++id)
    end.Receive(Utp1Packet(0, static_cast<uint16_t>(0x2000 + id), 1, 0), 1);
  EXPECT_EQ(end.sent.size(), 1000u);
  EXPECT_EQ(UtpEngine::CheckTimeouts(end.context), 1001);
}

TEST_F(UtpEngineTest, ConnectRequestIsRetriedEveryThreeSecondsThenTimesOut) {
  Utp1End end(&link_, 0, &packetSize_);
  end.forward = false;
  ASSERT_TRUE(end.Connect());
  end.Tick();
  ASSERT_EQ(end.sent.size(), 1u);
  EXPECT_EQ(end.sent[0], UtpHex("4200beefbeef0000000f42400000000000100000"));
  std::vector<uint64_t> times;
  size_t seen = 1;
  times.push_back(link_.nowUs / 1000);
  while (end.errors.empty() && link_.nowUs < 30000000) {
    link_.nowUs += 100000;
    end.Tick();
    if (end.sent.size() > seen) {
      seen = end.sent.size();
      times.push_back(link_.nowUs / 1000);
    }
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{1000, 4000, 7000, 10000, 13000}));
  ASSERT_EQ(end.errors, std::vector<int>{UTP_ETIMEDOUT});
  EXPECT_EQ(link_.nowUs / 1000, 16000u);
  for (const std::vector<uint8_t>& syn : end.sent) EXPECT_EQ(syn[0], 0x42);
}

TEST_F(UtpEngineTest,
       RepeatedConnectRequestMakesOneSocketIsAnsweredAgainAndTheHostsShareLimitsRequests) {
  Utp1End end(&link_, 0, &packetSize_);
  end.forward = false;
  const std::vector<uint8_t> syn = Utp1Packet(4, 0x0100, 0x0500, 0);
  end.Receive(syn, 1);
  end.Receive(syn, 1);
  EXPECT_EQ(UtpEngine::CheckTimeouts(end.context), 1);
  ASSERT_NE(end.socket, nullptr);
  // The answer carries the acceptor's sequence number and acknowledges the
  // SYN; the repeated request, whose answer the connector did not get, gets
  // the same answer again (the accepted socket sends nothing else before the
  // connector's data, so without it the connection could never complete).
  ASSERT_EQ(end.sent.size(), 2u);
  EXPECT_EQ(end.sent[0][0], 0x22);
  EXPECT_EQ(end.sent[0][7], 0x00);
  EXPECT_EQ(end.sent[0][6], 0x05);
  EXPECT_EQ(std::vector<uint8_t>(end.sent[1].begin(), end.sent[1].begin() + 8),
            std::vector<uint8_t>(end.sent[0].begin(), end.sent[0].begin() + 8));
  // A request of another handshake on the same id, and one after the
  // connector's data completed the handshake, are not answered.
  end.Receive(Utp1Packet(4, 0x0100, 0x0600, 0), 1);
  EXPECT_EQ(end.sent.size(), 2u);
  end.Receive(Utp1Packet(ST_DATA, 0x0101, 0x0501, 0xBEEE, 10), 1);
  ASSERT_EQ(end.socket->state, CS_CONNECTED);
  const size_t answered = end.sent.size();
  end.Receive(syn, 1);
  EXPECT_EQ(end.sent.size(), answered);
  EXPECT_EQ(UtpEngine::CheckTimeouts(end.context), 1);

  // Requests of new ids from the same host hold at most its share of
  // half-open sockets; the completed connection is not among them.
  for (uint16_t id = 1; id <= 100; ++id)
    end.Receive(Utp1Packet(4, static_cast<uint16_t>(id * 2 + 0x1000), 1, 0), 1);
  EXPECT_EQ(end.context->table.Count(), 1 + UtpSocketTable<UtpSocket>::kHalfOpenPerHost);
  EXPECT_EQ(end.context->table.HalfOpenCount(), UtpSocketTable<UtpSocket>::kHalfOpenPerHost);
}

namespace {}  // namespace

TEST_F(UtpEngineTest, ConnectionCarriesDataBothWaysOverALossyReorderingLink) {
  const UtpTransferCase cases[] = {
      {"clean", 0, 0, 0, 4 << 20},
      {"5 % loss, reordering and duplicates", 50, 20, 8000, 16 << 20},
  };
  for (const UtpTransferCase& c : cases)
    ExpectUtpTransfer<Utp1Traits>(c, &packetSize_, UTP_STATE_EOF);
}

namespace {

// An accepting engine fed hand-made packets of a peer whose connection id is
// 0x0100 and first sequence number 0x0500; the acceptor's own first sequence
// number is the fixed random 0xBEEF.
struct Utp1Acceptor {
  Utp1End end;
  uint16_t syn;
  Utp1Acceptor(UtpMemoryLink* link, std::atomic<uint32_t>* packetSize, uint16_t synSeq = 0x0500)
      : end(link, 0, packetSize), syn(synSeq) {
    end.forward = false;
    end.Receive(Utp1Packet(ST_SYN, 0x0100, syn, 0), 1);
  }
  // Packet seq of the peer's stream, its payload the pattern at its place.
  void Data(uint16_t seq, size_t payload, int type = ST_DATA) {
    std::vector<uint8_t> bytes = Utp1Packet(type, 0x0101, seq, 0xBEEE, payload);
    const auto index = static_cast<uint16_t>(seq - syn - 1);
    for (size_t i = 0; i < payload; ++i)
      bytes[20 + i] = UtpPatternByte(uint64_t{index} * payload + i, 0);
    end.Receive(bytes, 1);
  }
};

}  // namespace

TEST_F(UtpEngineTest, AcceptorCompletesWithFirstDataOnly) {
  Utp1Acceptor acceptor(&link_, &packetSize_);
  ASSERT_NE(acceptor.end.socket, nullptr);
  EXPECT_EQ(acceptor.end.socket->state, CS_SYN_RECV);
  acceptor.end.Receive(Utp1Packet(ST_STATE, 0x0101, 0x0501, 0xBEEE), 1);
  EXPECT_EQ(acceptor.end.socket->state, CS_SYN_RECV);
  EXPECT_EQ(UtpEngine::Write(acceptor.end.socket, "x", 1), 0);
  acceptor.Data(0x0501, 10);
  EXPECT_EQ(acceptor.end.socket->state, CS_CONNECTED);
  EXPECT_EQ(acceptor.end.received, 10u);
  // The handshake's acknowledgement took no sequence number: the first data
  // carries the acceptor's first one.
  acceptor.end.sent.clear();
  ASSERT_EQ(UtpEngine::Write(acceptor.end.socket, "x", 1), 1);
  ASSERT_EQ(acceptor.end.sent.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(acceptor.end.sent[0].begin(), acceptor.end.sent[0].begin() + 8),
            UtpHex("02000100beef0501"));
}

TEST_F(UtpEngineTest, BufferedDataReachesTheOwnerInTheTimeoutPass) {
  Utp1Acceptor acceptor(&link_, &packetSize_);
  Utp1End& end = acceptor.end;
  // An owner with no room takes nothing: the packet stays, ack_nr stays.
  end.readLimit = 0;
  acceptor.Data(0x0501, 100);
  EXPECT_EQ(end.socket->ack_nr, 0x0500);
  end.readLimit = SIZE_MAX;
  // A later packet, then the next one: neither is delivered while processed.
  acceptor.Data(0x0503, 100);
  acceptor.Data(0x0502, 100);
  EXPECT_EQ(end.received, 0u);
  UtpEngine::IssueDeferredAcks(end.context);
  link_.nowUs += 600000;
  end.sent.clear();
  UtpEngine::CheckTimeouts(end.context);
  EXPECT_EQ(end.received, 300u);
  EXPECT_EQ(end.mismatches, 0u);
  EXPECT_EQ(end.socket->ack_nr, 0x0503);
  // The sender learns of what the pass handed on at once, not with the
  // answer to its next datagram (which would come only after its time-out).
  UtpEngine::IssueDeferredAcks(end.context);
  ASSERT_EQ(end.sent.size(), 1u);
  EXPECT_EQ(end.sent[0][0] >> 4, ST_STATE);
  EXPECT_EQ(end.sent[0][6] << 8 | end.sent[0][7], 0x0503);
}

TEST_F(UtpEngineTest, AcknowledgementListsOutOfOrderPacketsInAThirtyBitMask) {
  Utp1Acceptor acceptor(&link_, &packetSize_);
  Utp1End& end = acceptor.end;
  acceptor.Data(0x0501, 10);
  for (uint16_t seq = 0x0503; seq < 0x0503 + 40; ++seq) acceptor.Data(seq, 10);
  end.sent.clear();
  int due = 0;
  UtpEngine::IssueDeferredAcks(end.context, &due);
  EXPECT_EQ(due, 1);
  ASSERT_EQ(end.sent.size(), 1u);
  // ack_nr 0x0501; bits 0 to 29 stand for 0x0503 to 0x0520, bits 30 and 31 stay clear.
  EXPECT_EQ(end.sent[0], UtpHex("22010100beef0501000f4240000000000010000000"
                                "04ffffff3f"));
}

// The mask reports only what the receiver holds. With the first packet past
// a hole held (it arrived while later ones were held, so it waits for the
// time-out pass) and its buffer at its first 16 slots, the last bit stands
// for a packet past the held range, whose slot is the held first one's.
TEST_F(UtpEngineTest, AcknowledgementMaskReportsNoPacketPastTheHeldRange) {
  Utp1Acceptor acceptor(&link_, &packetSize_);
  Utp1End& end = acceptor.end;
  acceptor.Data(0x0502, 10);
  acceptor.Data(0x0501, 10);
  for (uint16_t seq = 0x0503; seq <= 0x0510; ++seq) acceptor.Data(seq, 10);
  EXPECT_EQ(end.received, 0u);
  end.sent.clear();
  UtpEngine::IssueDeferredAcks(end.context);
  ASSERT_EQ(end.sent.size(), 1u);
  // ack_nr 0x0500; bits 0 to 14 stand for 0x0502 to 0x0510, bit 15 for
  // 0x0511, which never arrived.
  EXPECT_EQ(end.sent[0], UtpHex("22010100beef0500000f4240000000000010000000"
                                "04ff7f0000"));
  link_.nowUs += 600000;
  UtpEngine::CheckTimeouts(end.context);
  EXPECT_EQ(end.received, 160u);
  EXPECT_EQ(end.mismatches, 0u);
}

// A transfer whose receiver reported a packet it lacked stalled for good:
// the sender freed the packet and gave up with a time-out. Here packet
// `first` is held back until the 15 after it are on their way, so that it
// arrives while they are held and waits for the time-out pass with them,
// and the 16 after those are lost once, on the test link's shape (25 ms
// each way): the sender still sends them again and every byte arrives.
TEST_F(UtpEngineTest, PacketsLostPastAHeldRangeAreStillSentAgain) {
  link_.delayUs = 25000;
  Utp1Pair pair(&link_, &packetSize_);
  pair.a.toWrite = 512 << 10;
  pair.a.closeWhenWritten = true;
  ASSERT_TRUE(pair.a.Connect());
  const auto first = static_cast<uint16_t>(pair.a.socket->seq_nr + 100);
  std::vector<uint8_t> heldBack;
  bool released = false;
  std::vector<uint16_t> lost;
  link_.lose = [&](int from, const uint8_t* data, size_t length) {
    if (from != 0 || length < 20 || (data[0] >> 4) != ST_DATA) return false;
    const auto offset = static_cast<uint16_t>((data[4] << 8 | data[5]) - first);
    if (offset == 0 && !released) {
      if (heldBack.empty()) heldBack.assign(data, data + length);
      return true;
    }
    if (offset == 15 && !released) {
      released = true;
      const std::vector<uint8_t> packet = heldBack;
      link_.Send(0, 1, packet.data(), packet.size(), 0);
    }
    if (offset >= 16 && offset < 32 && std::find(lost.begin(), lost.end(), offset) == lost.end()) {
      lost.push_back(offset);
      return true;
    }
    return false;
  };
  ASSERT_TRUE(RunUtpLink(link_, pair, 600,
                         [&] { return pair.b.Has(UTP_STATE_EOF) || !pair.a.errors.empty(); }));
  EXPECT_TRUE(released);
  EXPECT_EQ(lost.size(), 16u);
  EXPECT_TRUE(pair.a.errors.empty());
  EXPECT_EQ(pair.b.received, 512u << 10);
  EXPECT_EQ(pair.b.mismatches, 0u);
}

namespace {

// A pair connected over a clean link, a's datagrams then captured only.
struct Utp1Connected : Utp1Pair {
  Utp1Connected(UtpMemoryLink* link, std::atomic<uint32_t>* packetSize)
      : Utp1Pair(link, packetSize) {
    EXPECT_TRUE(a.Connect());
    a.toWrite = 1;
    RunUtpLink(*link, *this, 10, [&] { return b.received == 1; });
  }
};

}  // namespace

TEST_F(UtpEngineTest, FirstRoundTripSampleSetsTheEstimate) {
  link_.delayUs = 100000;
  Utp1Connected pair(&link_, &packetSize_);
  ASSERT_EQ(pair.b.received, 1u);
  EXPECT_EQ(pair.a.socket->rtt, 200u);
  EXPECT_EQ(pair.a.socket->rtt_var, 100u);
  EXPECT_EQ(pair.a.socket->rto, 1000u);
}

TEST_F(UtpEngineTest, CongestionStepKeepsTheWindowInBoundsAndPenalisesClockDrift) {
  Utp1Connected pair(&link_, &packetSize_);
  UtpSocket* socket = pair.a.socket;
  struct Case {
    const char* what;
    int32_t drift;
    size_t window;
    uint32_t ourDelay;
    size_t expected;
  } cases[] = {
      {"no drift, no delay: full gain", 0, 20000, 0, 23000},
      {"drift -270,000 us per 5 s adds 10,000 us", -270000, 20000, 0, 22700},
      {"drift above the level adds nothing", -200000, 20000, 0, 23000},
      {"far above target: never below 10", 0, 100, 2000000000, 10},
      {"gain past the send buffer: never above it", 0, 1048576 - 100, 0, 1048576},
  };
  for (const Case& c : cases) {
    socket->slow_start = false;
    socket->clock_drift = c.drift;
    socket->max_window = c.window;
    socket->our_hist.Clear(0);
    socket->our_hist.cur_delay_hist[0] = socket->our_hist.cur_delay_hist[1] =
        socket->our_hist.cur_delay_hist[2] = c.ourDelay;
    socket->last_maxed_out_window = socket->context->current_ms;
    socket->ApplyCongestion(c.window, 1, UINT64_MAX);
    EXPECT_EQ(socket->max_window, c.expected) << c.what;
  }
}

// The delays come from the peer: averages 4e9 µs apart, and a drift at the
// bottom of its range, are held to 32 bits instead of overflowing.
TEST_F(UtpEngineTest, ExtremeDelaysFromThePeerHoldTheClockDriftInRange) {
  Utp1Connected pair(&link_, &packetSize_);
  UtpSocket* socket = pair.a.socket;
  struct Case {
    const char* what;
    int32_t previous;
    int64_t sum;
    int32_t driftBefore;
    int32_t raw;
    int32_t drift;
  } cases[] = {
      {"up by 4e9", -2000000000, 2000000000, 0, INT32_MAX, INT32_MAX / 8},
      {"down by 4e9", 2000000000, -2000000000, 0, INT32_MIN, INT32_MIN / 8},
      {"down by 4e9 on the lowest drift", 2000000000, -2000000000, INT32_MIN, INT32_MIN, INT32_MIN},
      {"an ordinary step", 1000, 3000, 800, 2000, 950},
  };
  for (const Case& c : cases) {
    socket->average_delay = c.previous;
    socket->average_delay_base = 5000;
    socket->current_delay_sum = c.sum;
    socket->current_delay_samples = 0;
    socket->average_sample_time = 0;
    socket->clock_drift = c.driftBefore;
    socket->context->current_ms = 10;
    // No timestamp; an actual delay equal to the base adds 0 to the sum.
    std::vector<uint8_t> header = Utp1Packet(ST_STATE, 0x0100, 1, 0);
    header[12] = 0;
    header[13] = 0;
    header[14] = 0x13;
    header[15] = 0x88;
    socket->MeasureDelay(header.data(), 1000, UINT64_MAX);
    EXPECT_EQ(socket->clock_drift_raw, c.raw) << c.what;
    EXPECT_EQ(socket->clock_drift, c.drift) << c.what;
  }
  // The penalty of the lowest drift: the largest, and no overflow.
  socket->clock_drift = INT32_MIN;
  socket->slow_start = false;
  socket->max_window = 20000;
  socket->our_hist.Clear(0);
  socket->last_maxed_out_window = socket->context->current_ms;
  socket->ApplyCongestion(20000, 1, UINT64_MAX);
  EXPECT_EQ(socket->max_window, 10u);
}

namespace {

// The sender's ST_DATA datagrams among what it sent.
size_t DataSent(const std::vector<std::vector<uint8_t>>& sent) {
  size_t count = 0;
  for (const std::vector<uint8_t>& datagram : sent) count += (datagram[0] >> 4) == ST_DATA ? 1 : 0;
  return count;
}

// An acknowledgement from b of everything up to seq (and, with a mask, the
// packets after the hole at seq + 1 that the mask names).
std::vector<uint8_t> Utp1AckFromPeer(const UtpSocket* socket, uint16_t seq, uint32_t mask = 0) {
  std::vector<uint8_t> ack = Utp1Packet(ST_STATE, static_cast<uint16_t>(socket->conn_id_recv),
                                        static_cast<uint16_t>(socket->ack_nr + 1), seq);
  ack[17] = 0x10;  // a window of 1 MiB, so that writes are not held back
  ack[18] = 0;
  if (mask != 0) {
    ack[1] = 1;
    ack.insert(ack.end(), {0, 4, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                           static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)});
  }
  return ack;
}

}  // namespace

// After a time-out only what was in flight then is sent again in order;
// packets written later are sent once each however their acknowledgements
// come, and a hole among them is still repaired from the selective
// acknowledgement rather than by waiting for the next time-out.
TEST_F(UtpEngineTest, AfterATimeOutLaterPacketsAreNotResentAndHolesAreRepairedFromTheMask) {
  Utp1Connected pair(&link_, &packetSize_);
  UtpSocket* socket = pair.a.socket;
  pair.a.forward = false;
  socket->max_window = 1 << 20;
  std::vector<uint8_t> data(1380 * 2, 1);
  ASSERT_EQ(UtpEngine::Write(socket, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  link_.nowUs += 1100000;
  UtpEngine::CheckTimeouts(socket->context);
  ASSERT_TRUE(socket->fast_timeout_mode);
  const auto lastBefore = static_cast<uint16_t>(socket->seq_nr - 1);
  pair.a.Receive(Utp1AckFromPeer(socket, lastBefore), 1);
  ASSERT_EQ(socket->cur_window_packets, 0u);

  socket->max_window = 1 << 20;
  data.assign(1380 * 8, 2);
  ASSERT_EQ(UtpEngine::Write(socket, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const auto first = static_cast<uint16_t>(socket->seq_nr - socket->cur_window_packets);
  pair.a.sent.clear();
  for (uint16_t i = 0; i < 3; ++i)
    pair.a.Receive(Utp1AckFromPeer(socket, static_cast<uint16_t>(first + i)), 1);
  EXPECT_EQ(DataSent(pair.a.sent), 0u) << "packets that arrived were sent again";
  EXPECT_FALSE(socket->fast_timeout_mode);

  // first + 3 lost, the four after it arrived.
  pair.a.Receive(Utp1AckFromPeer(socket, static_cast<uint16_t>(first + 2), 0xF), 1);
  ASSERT_EQ(pair.a.sent.size(), 1u);
  EXPECT_EQ(pair.a.sent[0][4] << 8 | pair.a.sent[0][5], static_cast<uint16_t>(first + 3));
}

// A packet sent before a retransmission and acknowledged after it waited
// behind the hole that the retransmission filled: its time says how long
// the repair took, not how long the path takes, and gives no sample.
TEST_F(UtpEngineTest, PacketsHeldBehindARepairedHoleGiveNoRoundTripSample) {
  Utp1Connected pair(&link_, &packetSize_);
  UtpSocket* socket = pair.a.socket;
  pair.a.forward = false;
  const uint32_t rtt = socket->rtt;
  const uint32_t rto = socket->rto;
  socket->max_window = 1 << 20;
  std::vector<uint8_t> data(1380 * 6, 3);
  ASSERT_EQ(UtpEngine::Write(socket, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const auto oldest = static_cast<uint16_t>(socket->seq_nr - socket->cur_window_packets);
  const auto newest = static_cast<uint16_t>(socket->seq_nr - 1);
  link_.nowUs += 1100000;
  UtpEngine::CheckTimeouts(socket->context);
  link_.nowUs += 20000;
  pair.a.Receive(Utp1AckFromPeer(socket, newest), 1);
  ASSERT_EQ(socket->cur_window_packets, 0u) << oldest;
  EXPECT_EQ(socket->rtt, rtt);
  EXPECT_EQ(socket->rto, rto);

  // A packet sent after the repair measures the path again.
  data.assign(1380, 4);
  ASSERT_EQ(UtpEngine::Write(socket, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  link_.nowUs += 300000;
  pair.a.Receive(Utp1AckFromPeer(socket, static_cast<uint16_t>(socket->seq_nr - 1)), 1);
  EXPECT_GT(socket->rtt, rtt);
}

TEST_F(UtpEngineTest, SelectiveAcknowledgementResendsPacketsThreeLaterArrivalsMissed) {
  struct Case {
    const char* what;
    uint32_t mask;
    size_t resends;
  } cases[] = {
      {"oldest missing, next three arrived", 0x7, 1},
      {"oldest missing, next two arrived", 0x3, 0},
      {"nine missing below 24 arrivals: at most four", 0xFFFFFF00, 4},
  };
  for (const Case& c : cases) {
    UtpMemoryLink link;
    Utp1Connected pair(&link, &packetSize_);
    UtpSocket* socket = pair.a.socket;
    socket->max_window = 1 << 20;
    pair.a.forward = false;
    std::vector<uint8_t> data(1380 * 40, 1);
    ASSERT_EQ(UtpEngine::Write(socket, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    pair.a.sent.clear();
    const auto oldest = static_cast<uint16_t>(socket->seq_nr - socket->cur_window_packets);
    std::vector<uint8_t> ack =
        Utp1Packet(ST_STATE, static_cast<uint16_t>(socket->conn_id_recv),
                   static_cast<uint16_t>(socket->ack_nr + 1), static_cast<uint16_t>(oldest - 1));
    ack[1] = 1;
    ack.insert(ack.end(), {0, 4, static_cast<uint8_t>(c.mask), static_cast<uint8_t>(c.mask >> 8),
                           static_cast<uint8_t>(c.mask >> 16), static_cast<uint8_t>(c.mask >> 24)});
    pair.a.Receive(ack, 1);
    size_t resent = 0;
    for (const std::vector<uint8_t>& datagram : pair.a.sent)
      resent += (datagram[0] >> 4) == ST_DATA ? 1 : 0;
    EXPECT_EQ(resent, c.resends) << c.what;
  }
}

TEST_F(UtpEngineTest, MtuSearchSettlesBelowAPathThatDropsLargeDatagrams) {
  link_.dontFragmentLimit = 1200;
  Utp1Pair pair(&link_, nullptr);
  pair.a.toWrite = 2 << 20;
  ASSERT_TRUE(pair.a.Connect());
  ASSERT_TRUE(RunUtpLink(link_, pair, 600, [&] { return pair.b.received == (2u << 20); }));
  EXPECT_EQ(pair.b.mismatches, 0u);
  UtpSocketStats stats;
  ASSERT_EQ(UtpEngine::GetStats(pair.a.socket, &stats), 0);
  EXPECT_LE(stats.mtu_guess, 1200u);
  EXPECT_GE(stats.mtu_guess, 1184u);
}

// A probe's arrival proves its size only when its own sending (the one with
// do-not-fragment) got through: one acknowledged after a resend (which goes
// without the flag) was lost at that size and lowers the ceiling.
TEST_F(UtpEngineTest, ProbeAcknowledgedOnlyAfterAResendDoesNotRaiseTheFloor) {
  struct Case {
    const char* what;
    bool resent;
    bool below;  // the MTU ends below the probe's 1,400 bytes
  } cases[] = {
      {"acknowledged after its one sending", false, false},
      {"resent on a selective acknowledgement, then acknowledged", true, true},
  };
  for (const Case& c : cases) {
    UtpMemoryLink link;
    Utp1Connected pair(&link, &packetSize_);
    UtpSocket* socket = pair.a.socket;
    socket->max_window = 1 << 20;
    pair.a.forward = false;
    std::vector<uint8_t> data(1380 * 8, 1);
    ASSERT_EQ(UtpEngine::Write(socket, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    const uint16_t probe = socket->mtu_probe_seq;
    ASSERT_NE(probe, 0) << c.what;
    const auto peerSeq = static_cast<uint16_t>(socket->ack_nr + 1);
    const auto conn = static_cast<uint16_t>(socket->conn_id_recv);
    if (c.resent) {
      // Everything before the probe, and the three after it.
      std::vector<uint8_t> ack =
          Utp1Packet(ST_STATE, conn, peerSeq, static_cast<uint16_t>(probe - 1));
      ack[1] = 1;
      ack.insert(ack.end(), {0, 4, 0x07, 0, 0, 0});
      pair.a.sent.clear();
      pair.a.Receive(ack, 1);
      bool resent = false;
      for (const std::vector<uint8_t>& datagram : pair.a.sent)
        resent = resent || ((datagram[0] >> 4) == ST_DATA && datagram[4] == (probe >> 8) &&
                            datagram[5] == (probe & 0xFF));
      ASSERT_TRUE(resent) << c.what;
    }
    pair.a.Receive(Utp1Packet(ST_STATE, conn, peerSeq, static_cast<uint16_t>(probe + 3)), 1);
    UtpSocketStats stats;
    ASSERT_EQ(UtpEngine::GetStats(socket, &stats), 0);
    if (c.below) {
      EXPECT_LT(stats.mtu_guess, 1400u) << c.what;
    } else {
      EXPECT_EQ(stats.mtu_guess, 1400u) << c.what;
    }
  }
}

TEST_F(UtpEngineTest, FragmentationReportSetsTheMtu) {
  Utp1Connected pair(&link_, &packetSize_);
  UtpSocketStats stats;
  UtpEngine::GetStats(pair.a.socket, &stats);
  EXPECT_EQ(stats.mtu_guess, 1402u);
  const sockaddr_in to = UtpMemoryLink::AddressOf(1);
  EXPECT_EQ(
      UtpEngine::ProcessIcmpFragmentation(pair.a.context, pair.a.sent.back().data(), 20,
                                          reinterpret_cast<const sockaddr*>(&to), sizeof(to), 1280),
      1);
  UtpEngine::GetStats(pair.a.socket, &stats);
  EXPECT_EQ(stats.mtu_guess, 1280u);
}

// A path whose delay rises from 10 to 40 ms shows as 30 ms above the base in
// both directions' measurements (the link's ends share one clock), the age
// counts from the last measured packet, and on a link that loses nothing each
// end received, size class by size class, what the other sent.
TEST_F(UtpEngineTest, DelaysAndDatagramCountsReportWhatThePathDid) {
  Utp1Connected pair(&link_, &packetSize_);
  link_.delayUs = 40000;
  pair.a.toWrite = 1 + 8000;
  ASSERT_TRUE(RunUtpLink(link_, pair, 10, [&] { return pair.b.received == 8001; }));
  RunUtpLink(link_, pair, 1, [] { return false; });
  UtpDelays a;
  UtpDelays b;
  ASSERT_EQ(UtpEngine::GetDelays(pair.a.socket, &a), 0);
  ASSERT_EQ(UtpEngine::GetDelays(pair.b.socket, &b), 0);
  EXPECT_EQ(b.theirs_us, 30000u) << "the data packets' delay over the base";
  EXPECT_EQ(a.ours_us, 30000u) << "the delay b reported back";
  link_.nowUs += 1234000;
  UtpDelays later;
  ASSERT_EQ(UtpEngine::GetDelays(pair.a.socket, &later), 0);
  EXPECT_EQ(later.age_ms - a.age_ms, 1234u);
  EXPECT_EQ(UtpEngine::GetDelays(nullptr, &later), -1);

  UtpContextStats sentByA;
  UtpContextStats sentByB;
  ASSERT_EQ(UtpEngine::GetContextStats(pair.a.context, &sentByA), 0);
  ASSERT_EQ(UtpEngine::GetContextStats(pair.b.context, &sentByB), 0);
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(sentByB.received[c], sentByA.sent[c]) << "class " << c;
    EXPECT_EQ(sentByA.received[c], sentByB.sent[c]) << "class " << c;
  }
  // 1,400-byte datagrams are in the 724-1400 class, bare headers in the first.
  EXPECT_GE(sentByA.sent[3], 5u);
  EXPECT_EQ(sentByA.sent[4], 0u);
  EXPECT_GE(sentByB.sent[0], 2u);
  EXPECT_EQ(UtpEngine::GetContextStats(nullptr, &sentByA), -1);
}

TEST_F(UtpEngineTest, CloseRightAfterTheLastWriteStillDeliversEveryByte) {
  link_.dropPerMille = 20;
  link_.jitterUs = 5000;
  Utp1Pair pair(&link_, &packetSize_);
  pair.a.toWrite = 1 << 20;
  pair.a.closeWhenWritten = true;
  ASSERT_TRUE(pair.a.Connect());
  ASSERT_TRUE(RunUtpLink(link_, pair, 600, [&] { return pair.b.Has(UTP_STATE_EOF); }))
      << "b got " << pair.b.received;
  EXPECT_EQ(pair.b.received, 1u << 20);
  EXPECT_EQ(pair.b.mismatches, 0u);
  EXPECT_TRUE(pair.b.errors.empty());
  // The closed socket lingered only until its FIN was acknowledged.
  pair.b.CloseSocket();
  EXPECT_TRUE(RunUtpLink(link_, pair, 120, [&] {
    return UtpEngine::CheckTimeouts(pair.a.context) == 0 &&
           UtpEngine::CheckTimeouts(pair.b.context) == 0;
  }));
}

TEST_F(UtpEngineTest, ClosedReceiverResetsArrivingDataInsteadOfAcknowledgingIt) {
  Utp1Pair pair(&link_, &packetSize_);
  pair.a.toWrite = 4 << 20;
  ASSERT_TRUE(pair.a.Connect());
  ASSERT_TRUE(RunUtpLink(link_, pair, 60, [&] { return pair.b.received >= 65536; }));
  const uint16_t ackAtClose = pair.b.socket->ack_nr;
  const size_t sentBefore = pair.b.sent.size();
  pair.b.CloseSocket();
  ASSERT_TRUE(RunUtpLink(link_, pair, 60, [&] { return !pair.a.errors.empty(); }));
  EXPECT_EQ(pair.a.errors, std::vector<int>{UTP_ECONNRESET});
  bool reset = false;
  for (size_t i = sentBefore; i < pair.b.sent.size(); ++i) {
    const std::vector<uint8_t>& datagram = pair.b.sent[i];
    const int type = datagram[0] >> 4;
    reset = reset || type == ST_RESET;
    if (type == ST_RESET) continue;
    const auto ack = static_cast<uint16_t>(datagram[6] << 8 | datagram[7]);
    EXPECT_LE(static_cast<uint16_t>(ack - ackAtClose), 0)
        << "datagram " << i << " acknowledges data after close";
  }
  EXPECT_TRUE(reset);
}

TEST_F(UtpEngineTest, MalformedExtensionChainsDropThePacket) {
  struct Case {
    const char* what;
    std::vector<uint8_t> extension;
    uint64_t delivered;
  } cases[] = {
      {"extension bits of length 8 are kept", {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
      {"extension bits of length 7", {0, 7, 1, 2, 3, 4, 5, 6, 7}, 0},
      {"a length past the datagram", {0, 200, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    UtpMemoryLink link;
    Utp1Acceptor acceptor(&link, &packetSize_);
    std::vector<uint8_t> bytes = Utp1Packet(ST_DATA, 0x0101, 0x0501, 0xBEEE);
    bytes[1] = 2;
    bytes.insert(bytes.end(), c.extension.begin(), c.extension.end());
    if (c.delivered != 0) bytes.insert(bytes.end(), 10, 0);
    acceptor.end.sent.clear();
    EXPECT_EQ(acceptor.end.Receive(bytes, 1), 1) << c.what;
    EXPECT_EQ(acceptor.end.received, c.delivered) << c.what;
    UtpEngine::IssueDeferredAcks(acceptor.end.context);
    EXPECT_EQ(acceptor.end.sent.size(), c.delivered != 0 ? 1u : 0u) << c.what;
  }
}

TEST_F(UtpEngineTest, EndOfStreamPastTheSequenceWrapKeepsTheDataBeforeIt) {
  // The peer's numbers wrap from 0xFFFF to 0 between its data and its FIN.
  Utp1Acceptor acceptor(&link_, &packetSize_, 0xFFF0);
  Utp1End& end = acceptor.end;
  acceptor.Data(0xFFF1, 100);
  acceptor.Data(0x0003, 0, ST_FIN);
  for (uint16_t seq = 0xFFF3; seq != 0x0003; ++seq) acceptor.Data(seq, 100);
  acceptor.Data(0xFFF2, 100);
  for (int i = 0; i < 3 && !end.Has(UTP_STATE_EOF); ++i) {
    link_.nowUs += 600000;
    UtpEngine::CheckTimeouts(end.context);
  }
  EXPECT_EQ(end.received, 1800u);
  EXPECT_EQ(end.mismatches, 0u);
  EXPECT_TRUE(end.Has(UTP_STATE_EOF));
}
