#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "UtpTestEnd.h"
#include "net/ConstCongestion.h"
#include "net/CubicCongestion.h"
#include "net/UTP2Socket.h"
#include "net/Utp2Context.h"
#include "net/Utp2Engine.h"

namespace {

using Utp2End = UtpTestEnd<Utp2Traits>;
using Utp2Pair = UtpTestPair<Utp2Traits>;

std::vector<uint8_t> Utp2Packet(int type, uint16_t id, uint32_t seq, uint32_t ack,
                                size_t payload = 0) {
  std::vector<uint8_t> bytes(12 + payload, 0);
  bytes[0] = static_cast<uint8_t>(type << 4 | 3);
  bytes[2] = static_cast<uint8_t>(id >> 8);
  bytes[3] = static_cast<uint8_t>(id);
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  return bytes;
}

// An acceptor fed hand-made packets of a peer with connection id 0x0100 and
// first sequence number 0x0500; its own first sequence number is 0xBEEF.
struct Utp2Acceptor {
  Utp2End end;
  Utp2Acceptor(UtpMemoryLink* link, std::atomic<uint32_t>* packetSize) : end(link, 0, packetSize) {
    end.forward = false;
    end.Receive(Utp2Packet(U2_ST_SYN, 0x0100, 0x0500, 0), 1);
  }
  void Data(uint32_t seq, size_t payload = 10) {
    end.Receive(Utp2Packet(U2_ST_DATA, 0x0101, seq, 0xBEEE, payload), 1);
  }
};

class Utp2EngineTest : public ::testing::Test {
 protected:
  UtpMemoryLink link_;
  std::atomic<uint32_t> packetSize_{1400};
};

}  // namespace

TEST_F(Utp2EngineTest, DatagramsOfOtherGenerationsAreRefused) {
  Utp2End end(&link_, 0, &packetSize_);
  struct Case {
    const char* what;
    uint8_t first;
    size_t length;
  } cases[] = {{"version 2", 0x02, 20},
               {"version 1", 0x01, 20},
               {"version 4", 0x04, 20},
               {"11 bytes", 0x03, 11},
               {"first byte 0x53", 0x53, 12}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.length, 0);
    bytes[0] = c.first;
    EXPECT_EQ(end.Receive(bytes, 1), 0) << c.what;
  }
  EXPECT_EQ(end.Receive(Utp2Packet(U2_ST_DATA, 1, 1, 0), 1), 1);
}

TEST_F(Utp2EngineTest, ConnectRequestIsRetriedEveryThreeSecondsThenTimesOut) {
  struct Case {
    bool lowStart;
    const char* syn;
  } cases[] = {{false, "4300beef0000beef00000000"}, {true, "4300beeffffffc1800000000"}};
  for (const Case& c : cases) {
    UtpMemoryLink link;
    Utp2End end(&link, 0, &packetSize_);
    end.forward = false;
    Utp2Engine::SetContextOption(end.context, UTP2_LOW_START_SEQ, c.lowStart ? 1 : 0);
    ASSERT_TRUE(end.Connect());
    end.Tick();
    ASSERT_EQ(end.sent.size(), 1u);
    EXPECT_EQ(end.sent[0], UtpHex(c.syn));
    std::vector<uint64_t> times{0};
    const uint64_t start = link.nowUs;
    while (end.errors.empty() && link.nowUs < start + 30000000) {
      link.nowUs += 100000;
      const size_t before = end.sent.size();
      end.Tick();
      if (end.sent.size() > before) times.push_back((link.nowUs - start) / 1000);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 3000, 6000, 9000}));
    EXPECT_EQ(end.errors, std::vector<int>{UTP2_ETIMEDOUT});
    EXPECT_EQ((link.nowUs - start) / 1000, 12000u);
  }
}

TEST_F(Utp2EngineTest, ConnectRequestWithoutAcceptorIsReset) {
  Utp2End end(&link_, 0, &packetSize_);
  end.forward = false;
  Utp2Engine::SetCallback(end.context, UTP2_ON_ACCEPT, nullptr);
  end.Receive(Utp2Packet(U2_ST_SYN, 0x1234, 0x777, 0), 1);
  ASSERT_EQ(end.sent.size(), 1u);
  EXPECT_EQ(end.sent[0], UtpHex("330012340000beef00000777"));
  EXPECT_EQ(Utp2Engine::GetContextOption(end.context, UTP2_SOCKET_COUNT), 0);
}

TEST_F(Utp2EngineTest, RepeatedConnectRequestIsAnsweredAgainAndCountedDuplicate) {
  Utp2Acceptor acceptor(&link_, &packetSize_);
  Utp2End& end = acceptor.end;
  ASSERT_EQ(end.sent.size(), 1u);
  EXPECT_EQ(end.sent[0], UtpHex("230001000000beef00000500"));
  end.Receive(Utp2Packet(U2_ST_SYN, 0x0100, 0x0500, 0), 1);
  ASSERT_EQ(end.sent.size(), 2u);
  EXPECT_EQ(end.sent[1], end.sent[0]);
  EXPECT_EQ(end.socket->stats.duplicates, 1u);
  EXPECT_EQ(Utp2Engine::GetContextOption(end.context, UTP2_SOCKET_COUNT), 1);
}

TEST_F(Utp2EngineTest, HoleListNamesAtMostFiveHundredMissingPackets) {
  Utp2Acceptor acceptor(&link_, &packetSize_);
  Utp2End& end = acceptor.end;
  acceptor.Data(0x0501);
  // Every other packet of 1,400 arrives: 700 are missing.
  for (uint32_t seq = 0x0503; seq < 0x0501 + 1400; seq += 2) acceptor.Data(seq);
  end.sent.clear();
  link_.nowUs += 200000;
  end.Tick();
  ASSERT_FALSE(end.sent.empty());
  const std::vector<uint8_t>& list = end.sent[0];
  ASSERT_EQ(list.size(), 1018u);
  EXPECT_EQ(list[1], 0x04);
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 16, list.begin() + 18), UtpHex("01f4"));
  // The 500th missing packet is ack_nr + 999.
  const uint32_t upper =
      static_cast<uint32_t>(list[12]) << 24 | list[13] << 16 | list[14] << 8 | list[15];
  EXPECT_EQ(upper, 0x0501u + 999);
}

TEST_F(Utp2EngineTest, MalformedAndFarPacketsAreDropped) {
  Utp2Acceptor acceptor(&link_, &packetSize_);
  Utp2End& end = acceptor.end;
  Utp2Engine::SetContextOption(end.context, UTP2_LOG_DEBUG, 1);
  acceptor.Data(0x0501);
  std::vector<uint8_t> list = Utp2Packet(U2_ST_STATE, 0x0101, 0x0502, 0xBEEE);
  list[1] = 4;
  list.insert(list.end(), {0, 0, 0x05, 0x10, 0, 3, 0, 1});
  end.Receive(list, 1);
  const std::string expected = "invalid size (20) of selective ack (3) (20 < 24)";
  EXPECT_TRUE(std::any_of(end.logs.begin(), end.logs.end(), [&](const std::string& line) {
    return line.find(expected) != std::string::npos;
  }));
  acceptor.Data(0x0501 + 128000);
  EXPECT_EQ(end.socket->stats.beyond_window, 1u);
  EXPECT_EQ(end.socket->store.size(), 0u);
  acceptor.Data(0x0501 + 127999);
  EXPECT_EQ(end.socket->store.size(), 1u);
}

TEST_F(Utp2EngineTest, ConnectionCarriesDataBothWaysOverALossyReorderingLink) {
  const UtpTransferCase cases[] = {
      {"clean", 0, 0, 0, 4 << 20},
      {"5 % loss, reordering and duplicates", 50, 20, 8000, 16 << 20},
  };
  for (const UtpTransferCase& c : cases)
    ExpectUtpTransfer<Utp2Traits>(c, &packetSize_, UTP2_STATE_EOF);
}

namespace {

// A pair connected over a clean link, a's datagrams then captured only.
struct Utp2Connected : Utp2Pair {
  Utp2Connected(UtpMemoryLink* link, std::atomic<uint32_t>* packetSize)
      : Utp2Pair(link, packetSize) {
    EXPECT_TRUE(a.Connect());
    a.toWrite = 1;
    RunUtpLink(*link, *this, 10, [&] { return b.received == 1 && a.socket->inflight.empty(); });
    a.forward = false;
    a.sent.clear();
  }
  // A hole list from b to a: everything after ackNr up to upper arrived but
  // the listed offsets.
  std::vector<uint8_t> HoleList(uint32_t ackNr, uint32_t upper,
                                const std::vector<uint16_t>& offsets) {
    std::vector<uint8_t> list = Utp2Packet(
        U2_ST_STATE, static_cast<uint16_t>(a.socket->conn_id_recv), a.socket->ack_nr + 1, ackNr);
    list[1] = 4;
    // Byte by byte: GCC 12 at -O3 takes an inserted initializer list here for
    // a read past its end (-Werror=stringop-overread).
    const auto put = [&list](uint32_t value, int bytes) {
      for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        list.push_back(static_cast<uint8_t>(value >> shift));
      }
    };
    put(upper, 4);
    put(static_cast<uint32_t>(offsets.size()), 2);
    for (uint16_t offset : offsets) put(offset, 2);
    return list;
  }
  size_t SentOf(uint32_t seq) const {
    return static_cast<size_t>(
        std::count_if(a.sent.begin(), a.sent.end(), [&](const std::vector<uint8_t>& d) {
          return (d[0] >> 4) == U2_ST_DATA &&
                 (static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7]) == seq;
        }));
  }
};

}  // namespace

TEST_F(Utp2EngineTest, PacketSentTwiceIsResentOnlyTwoRoundTripsAfterItsLastSending) {
  Utp2Connected pair(&link_, &packetSize_);
  UTP2Socket* socket = pair.a.socket;
  std::vector<uint8_t> data(1388 * 10, 7);
  ASSERT_EQ(Utp2Engine::Write(socket, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const uint32_t first = socket->seq_nr - 10;
  link_.nowUs += 2000;
  pair.a.Tick();
  ASSERT_EQ(pair.SentOf(first), 1u);
  const auto listMissingFirst = [&](uint64_t afterUs) {
    link_.nowUs += afterUs;
    socket->srtt = 100000;
    pair.a.Receive(pair.HoleList(first - 1, first + 9, {1}), 1);
    pair.a.Tick();
  };
  listMissingFirst(1000);
  ASSERT_EQ(pair.SentOf(first), 2u);
  listMissingFirst(150000);
  EXPECT_EQ(pair.SentOf(first), 2u) << "1.5 round trips after the second sending";
  listMissingFirst(100000);
  EXPECT_EQ(pair.SentOf(first), 3u) << "2.5 round trips after the second sending";
}

TEST_F(Utp2EngineTest, FullHoleListHoldsBackNewPacketsUntilALaterListClearsIt) {
  Utp2Connected pair(&link_, &packetSize_);
  UTP2Socket* socket = pair.a.socket;
  socket->congestion = std::make_unique<ConstCongestion>();
  socket->congestion->SetMaxRate(125829120);
  std::vector<uint8_t> data(1388 * 600, 7);
  ASSERT_EQ(Utp2Engine::Write(socket, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const uint32_t first = socket->seq_nr - 600;
  for (int i = 0; i < 10 && !socket->queue.empty(); ++i) {
    link_.nowUs += 3000;
    pair.a.Tick();
  }
  ASSERT_TRUE(socket->queue.empty());
  std::vector<uint16_t> offsets;
  for (uint16_t i = 1; i <= 500; ++i) offsets.push_back(i);
  link_.nowUs += 1000;
  pair.a.Receive(pair.HoleList(first - 1, first + 599, offsets), 1);
  EXPECT_TRUE(socket->overflow);
  EXPECT_EQ(socket->queue.size(), 500u);
  ASSERT_EQ(Utp2Engine::Write(socket, data.data(), 1388 * 5), 1388 * 5);
  pair.a.sent.clear();
  for (int i = 0; i < 10; ++i) {
    link_.nowUs += 3000;
    pair.a.Tick();
  }
  EXPECT_EQ(pair.a.sent.size(), 500u);
  EXPECT_EQ(pair.SentOf(first + 600), 0u);
  pair.a.Receive(pair.HoleList(first + 599, first + 599, {}), 1);
  EXPECT_FALSE(socket->overflow);
  link_.nowUs += 3000;
  pair.a.Tick();
  EXPECT_EQ(pair.SentOf(first + 600), 1u);
  // Acknowledging the rest leaves nothing outstanding: state change 5.
  link_.nowUs += 3000;
  pair.a.Receive(pair.HoleList(first + 604, first + 604, {}), 1);
  EXPECT_EQ(Utp2Engine::GetPendingCount(socket), 0u);
  EXPECT_TRUE(pair.a.Has(UTP2_STATE_ALL_ACKED));
}

TEST_F(Utp2EngineTest, ReceiverHoldsNoMoreOutOfOrderBytesThanItsReceiveBuffer) {
  Utp2Acceptor acceptor(&link_, &packetSize_);
  Utp2End& end = acceptor.end;
  ASSERT_EQ(Utp2Engine::SetSocketOption(end.socket, UTP2_RCVBUF, 1000), 0);
  acceptor.Data(0x0501, 100);
  for (uint32_t seq = 0x0503; seq < 0x0503 + 30; ++seq) acceptor.Data(seq, 100);
  EXPECT_EQ(end.socket->store.size(), 10u);
  // The ones dropped are listed as missing: 1 hole below, 20 above.
  end.sent.clear();
  link_.nowUs += 200000;
  end.Tick();
  ASSERT_FALSE(end.sent.empty());
  EXPECT_EQ(end.sent[0][17], 21);
}

TEST_F(Utp2EngineTest, CloseRightAfterTheLastWriteStillDeliversEveryByte) {
  link_.dropPerMille = 20;
  Utp2Pair pair(&link_, &packetSize_);
  pair.a.toWrite = 4 << 20;
  pair.a.closeWhenWritten = true;
  ASSERT_TRUE(pair.a.Connect());
  // Then the link goes dark for 4 s: the sender times out with most of its
  // data still queued, and resumes from a window of one packet.
  ASSERT_TRUE(RunUtpLink(link_, pair, 600, [&] { return pair.a.closed; }));
  link_.dropPerMille = 1000;
  RunUtpLink(link_, pair, 4, [] { return false; });
  link_.dropPerMille = 20;
  ASSERT_TRUE(RunUtpLink(link_, pair, 600, [&] { return pair.b.Has(UTP2_STATE_EOF); }))
      << "b got " << pair.b.received;
  EXPECT_EQ(pair.b.received, 4u << 20);
  EXPECT_EQ(pair.b.mismatches, 0u);
}

TEST_F(Utp2EngineTest, ClosedReceiverResetsArrivingDataInsteadOfAcknowledgingIt) {
  Utp2Pair pair(&link_, &packetSize_);
  // b writes too, so its FIN waits behind its own data while a's arrives.
  pair.a.toWrite = pair.b.toWrite = 16 << 20;
  ASSERT_TRUE(pair.a.Connect());
  ASSERT_TRUE(RunUtpLink(link_, pair, 60, [&] { return pair.b.received >= 65536; }));
  const uint32_t ackAtClose = pair.b.socket->ack_nr;
  const size_t sentBefore = pair.b.sent.size();
  pair.b.CloseSocket();
  ASSERT_TRUE(RunUtpLink(link_, pair, 60, [&] { return !pair.a.errors.empty(); }));
  EXPECT_EQ(pair.a.errors, std::vector<int>{UTP2_ECONNRESET});
  bool reset = false;
  for (size_t i = sentBefore; i < pair.b.sent.size(); ++i) {
    const std::vector<uint8_t>& datagram = pair.b.sent[i];
    const int type = datagram[0] >> 4;
    reset = reset || type == U2_ST_RESET;
    if (type == U2_ST_RESET) continue;
    const uint32_t ack = static_cast<uint32_t>(datagram[8]) << 24 | datagram[9] << 16 |
                         datagram[10] << 8 | datagram[11];
    EXPECT_EQ(ack, ackAtClose) << "datagram " << i << " acknowledges data after close";
    if ((datagram[1] & 4) != 0) {
      const uint32_t upper = static_cast<uint32_t>(datagram[12]) << 24 | datagram[13] << 16 |
                             datagram[14] << 8 | datagram[15];
      EXPECT_EQ(upper, ackAtClose) << "datagram " << i << " lists data after close as arrived";
    }
  }
  EXPECT_TRUE(reset);
}

// A receiver that writes nothing closes while the sender still has data on
// its way: its FIN reaches the sender first, and the sender reports the
// refusal, not the end of the stream.
TEST_F(Utp2EngineTest, PeerThatClosesBeforeTakingEverythingIsARefusalNotTheEndOfTheStream) {
  Utp2Pair pair(&link_, &packetSize_);
  pair.a.toWrite = 16 << 20;
  ASSERT_TRUE(pair.a.Connect());
  ASSERT_TRUE(RunUtpLink(link_, pair, 60, [&] { return pair.b.received >= 65536; }));
  pair.b.CloseSocket();
  ASSERT_TRUE(RunUtpLink(link_, pair, 60, [&] { return !pair.a.errors.empty(); }));
  EXPECT_EQ(pair.a.errors, std::vector<int>{UTP2_ECONNRESET});
  EXPECT_FALSE(pair.a.Has(UTP2_STATE_EOF));
  EXPECT_LT(pair.a.written, pair.a.toWrite);
}

// Every source can open a socket with one SYN, and every socket writes its
// own lines (the handshake, the path size, its statistics): each kind is
// written once an interval, counting those left out, however many sources
// send (here as many as the half-open table takes).
TEST_F(Utp2EngineTest, SynsFromManySourcesWriteEachKindOfLineOnceAnInterval) {
  Utp2End end(&link_, 0, &packetSize_);
  end.forward = false;
  for (const int option : {UTP2_LOG_NORMAL, UTP2_LOG_MTU, UTP2_LOG_DEBUG}) {
    Utp2Engine::SetContextOption(end.context, option, 1);
  }
  const auto synsFrom = [&](uint32_t first, uint32_t count) {
    for (uint32_t host = first; host < first + count; ++host) {
      sockaddr_in from = UtpMemoryLink::AddressOf(1);
      from.sin_addr.s_addr = htonl(0x0A000000u + host);
      Utp2Traits::Receive(end.context, Utp2Packet(U2_ST_SYN, 0x0100, 0x0500, 0), from, from);
      Utp2Traits::Tick(end.context);
    }
  };
  const auto handshakeLines = [&](size_t from) {
    return std::count_if(end.logs.begin() + static_cast<std::ptrdiff_t>(from), end.logs.end(),
                         [](const std::string& line) {
                           return line.find("got SYN, completing handshake") != std::string::npos;
                         });
  };
  synsFrom(1, 200);
  ASSERT_EQ(Utp2Engine::GetContextOption(end.context, UTP2_SOCKET_COUNT), 200);
  const size_t firstSecond = end.logs.size();
  EXPECT_LE(firstSecond, 8u);
  EXPECT_EQ(handshakeLines(0), 1);
  link_.nowUs += 1000000;
  synsFrom(201, 50);
  ASSERT_EQ(Utp2Engine::GetContextOption(end.context, UTP2_SOCKET_COUNT), 250);
  EXPECT_LE(end.logs.size(), 2 * firstSecond);
  EXPECT_EQ(handshakeLines(firstSecond), 1);
  EXPECT_TRUE(
      std::any_of(end.logs.begin() + static_cast<std::ptrdiff_t>(firstSecond), end.logs.end(),
                  [](const std::string& line) {
                    return line.find("got SYN, completing handshake") != std::string::npos &&
                           line.find(" (200 since the last such line)") != std::string::npos;
                  }));
}
