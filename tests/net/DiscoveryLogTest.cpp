#include "net/DiscoveryLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/TunnelFakes.h"
#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "net/DataPipeInfo.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// Decodes a bencoded file on its own terms and prints it as JSON for jq:
// byte strings become text (the dump holds only text).
constexpr const char* kDiscoveryLogBdecode = R"(
import json, sys
data = open(sys.argv[1], 'rb').read()
def value(i):
    c = data[i:i+1]
    if c == b'i':
        end = data.index(b'e', i)
        return int(data[i+1:end]), end + 1
    if c == b'l':
        out, i = [], i + 1
        while data[i:i+1] != b'e':
            item, i = value(i)
            out.append(item)
        return out, i + 1
    if c == b'd':
        out, i = {}, i + 1
        while data[i:i+1] != b'e':
            key, i = value(i)
            out[key], i = value(i)
        return out, i + 1
    colon = data.index(b':', i)
    length = int(data[i:colon])
    return data[colon+1:colon+1+length].decode(), colon + 1 + length
result, end = value(0)
assert end == len(data)
print(json.dumps(result))
)";

SockAddr DiscoveryLogAddress(const char* text) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return address;
}

// The core's wall clock held at a chosen second, put back afterwards.
class DiscoveryLogTest : public ::testing::Test {
 protected:
  ~DiscoveryLogTest() override {
    for (auto& link : links_) link->Release();
    CoreClock::wallTime.store(savedWallTime_);
  }

  // A tunnel to remote over transport, accepted (incoming) or opened.
  TunnelConnection* Tunnel(const SockAddr& remote, TRANSPORT transport, bool incoming) {
    links_.push_back(std::make_unique<TunnelOnWire<TunnelConnectionVersion2Traits>>(
        network_, nullptr,
        TunnelWireOptions{.incoming = incoming, .remoteAddress = remote, .transport = transport}));
    return links_.back()->tunnel;
  }

  void SetWallClock(int64_t seconds) { CoreClock::wallTime.store(seconds); }

  // The dump of log as python3 decodes it and jq prints it: sorted keys, one
  // line, applying filter.
  std::string DumpAsJson(const BencEntity& dump, const std::string& filter = ".") {
    const ByteVector bytes = dump.AsDict().Serialize();
    const std::string file = folder_.Write(
        "dump.benc", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const ToolResult python = RunTool({"python3", "-c", kDiscoveryLogBdecode, file});
    EXPECT_EQ(python.exitCode, 0);
    folder_.Write("dump.json", python.output);
    const ToolResult jq = RunTool({"jq", "-S", "-c", filter, folder_ / "dump.json"});
    EXPECT_EQ(jq.exitCode, 0);
    std::string text = jq.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  const int64_t savedWallTime_ = CoreClock::wallTime.load();
  HandDrivenNetwork network_;
  std::vector<std::unique_ptr<TunnelOnWire<TunnelConnectionVersion2Traits>>> links_;
  TempFolder folder_;
  const SockAddr peerAddress_ = DiscoveryLogAddress("10.0.0.5:3000");
};

TEST_F(DiscoveryLogTest, AKnownPeerSeenOnTheLanWithAnOutgoingTcpTunnel) {
  SetWallClock(1700000000);
  DiscoveryLog log;
  log.AddSource(peerAddress_, DiscoveryLog::kSourceLan);
  log.RecordOutgoing(peerAddress_, TRANSPORT::TCP);
  TunnelConnection* best = Tunnel(peerAddress_, TRANSPORT::TCP, false);
  DataPipeInfo& info = *best->GetInfo();
  info.UpdateRatesAt(0, 0, 0, 1000000);
  info.UpdateRatesAt(9000, 3000, 0, 2500000);
  const std::string up = std::to_string(info.GetAverageUploadRate());
  const std::string down = std::to_string(info.GetAverageDownloadRate());
  ASSERT_NE(up, down);

  const PeerID peer = PeerID::FromString("20" + std::string(38, '7'));
  BencEntity status(BENC_DICT);
  log.Dump(status.AsDict().InsertDict(peer.ToBase32())->AsDict(), best);
  EXPECT_EQ(DumpAsJson(status),
            R"({")" + peer.ToBase32() +
                R"(":{"10.0.0.5:3000":{"TCP":{"out":{"active":1,"down_speed":)" + down +
                R"(,"error":"SE_NO_ERROR","t":1700000000,"up_speed":)" + up +
                R"(}},"discovery":["lan"]}}})");
}

TEST_F(DiscoveryLogTest, RecordsAndSources) {
  const SockAddr other = DiscoveryLogAddress("192.168.1.9:4000");
  const SockAddr oldPort = DiscoveryLogAddress("10.0.0.5:50000");
  const SockAddr newPort = DiscoveryLogAddress("10.0.0.5:50001");
  using Incoming = std::function<void(DiscoveryLog&, const SockAddr&, TRANSPORT)>;
  const struct {
    const char* name;
    void (*steps)(DiscoveryLog&, const SockAddr&, const SockAddr&, const SockAddr&, const SockAddr&,
                  const Incoming&);
    const char* filter;
    const char* expected;
  } kCases[] = {
      {"a failed then successful check leaves one record without msg",
       [](DiscoveryLog& log, const SockAddr& a, const SockAddr&, const SockAddr&, const SockAddr&,
          const Incoming&) {
         log.RecordError(a, TRANSPORT::TCP, SE_NET_PROTOCOL_DISABLED, "Protocol disabled");
         log.RecordOutgoing(a, TRANSPORT::TCP);
       },
       R"(.["10.0.0.5:3000"].TCP)", R"({"out":{"error":"SE_NO_ERROR","t":100}})"},
      {"a failure keeps its code name and text",
       [](DiscoveryLog& log, const SockAddr& a, const SockAddr&, const SockAddr&, const SockAddr&,
          const Incoming&) {
         log.RecordError(a, TRANSPORT::uTP, SE_NET_PEER_DISALLOWED, "Peer disallowed");
       },
       R"(.["10.0.0.5:3000"].uTP.out)",
       R"({"error":"SE_NET_PEER_DISALLOWED","msg":"Peer disallowed","t":100})"},
      {"an incoming TCP tunnel from a new port replaces the older port's record",
       [](DiscoveryLog& log, const SockAddr&, const SockAddr& o, const SockAddr& n, const SockAddr&,
          const Incoming& incoming) {
         incoming(log, o, TRANSPORT::TCP);
         incoming(log, n, TRANSPORT::TCP);
       },
       "keys", R"(["10.0.0.5:50001"])"},
      {"an incoming uTP record of the older port stays",
       [](DiscoveryLog& log, const SockAddr&, const SockAddr& o, const SockAddr& n, const SockAddr&,
          const Incoming& incoming) {
         incoming(log, o, TRANSPORT::TCP);
         incoming(log, o, TRANSPORT::uTP);
         incoming(log, n, TRANSPORT::TCP);
       },
       R"(.["10.0.0.5:50000"])",
       R"({"discovery":["incoming"],"uTP":{"in":{"error":"SE_NO_ERROR","t":100}}})"},
      {"another host's incoming TCP record stays",
       [](DiscoveryLog& log, const SockAddr&, const SockAddr&, const SockAddr& n, const SockAddr& x,
          const Incoming& incoming) {
         incoming(log, x, TRANSPORT::TCP);
         incoming(log, n, TRANSPORT::TCP);
       },
       "keys", R"(["10.0.0.5:50001","192.168.1.9:4000"])"},
      {"clearing an error erases it, a success stays",
       [](DiscoveryLog& log, const SockAddr& a, const SockAddr&, const SockAddr&, const SockAddr&,
          const Incoming&) {
         log.RecordError(a, TRANSPORT::TCP, SE_NET_STREAM_ERROR, "reset");
         log.RecordOutgoing(a, TRANSPORT::uTP3);
         log.AddSource(a, DiscoveryLog::kSourceKnownHost);
         log.AddSource(a, DiscoveryLog::kSourceTracker);
         log.ClearOutgoingError(a, TRANSPORT::TCP);
         log.ClearOutgoingError(a, TRANSPORT::uTP3);
       },
       R"(.["10.0.0.5:3000"])",
       R"({"discovery":["tracker","known_host"],"uTP3":{"out":{"error":"SE_NO_ERROR","t":100}}})"},
      {"sources without records still dump their addresses",
       [](DiscoveryLog& log, const SockAddr& a, const SockAddr&, const SockAddr&, const SockAddr&,
          const Incoming&) {
         log.AddSource(a, DiscoveryLog::kSourceKnownHost);
         log.AddSource(a, DiscoveryLog::kSourceLan);
         log.AddSource(a, DiscoveryLog::kSourceIncoming);
       },
       ".", R"({"10.0.0.5:3000":{"discovery":["incoming","lan","known_host"]}})"},
      {"an empty log writes nothing",
       [](DiscoveryLog&, const SockAddr&, const SockAddr&, const SockAddr&, const SockAddr&,
          const Incoming&) {},
       ".", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetWallClock(100);
    DiscoveryLog log;
    c.steps(log, peerAddress_, oldPort, newPort, other,
            [this](DiscoveryLog& into, const SockAddr& remote, TRANSPORT transport) {
              into.RecordIncoming(*Tunnel(remote, transport, true));
            });
    BencEntity dump(BENC_DICT);
    log.Dump(dump.AsDict(), nullptr);
    EXPECT_EQ(DumpAsJson(dump, c.filter), c.expected);
  }
}

TEST_F(DiscoveryLogTest, OnlyTheBestTunnelsRecordIsActive) {
  SetWallClock(100);
  DiscoveryLog log;
  log.RecordOutgoing(peerAddress_, TRANSPORT::TCP);
  log.RecordOutgoing(peerAddress_, TRANSPORT::uTP);
  TunnelConnection* incoming = Tunnel(peerAddress_, TRANSPORT::TCP, true);
  log.RecordIncoming(*incoming);
  TunnelConnection* best = Tunnel(peerAddress_, TRANSPORT::TCP, false);
  BencEntity dump(BENC_DICT);
  log.Dump(dump.AsDict(), best);
  EXPECT_EQ(DumpAsJson(dump, R"([.. | objects | select(has("active"))] | length)"), "1");
  EXPECT_EQ(DumpAsJson(dump, R"(.["10.0.0.5:3000"].TCP.out.active)"), "1");
  // The same transport to another port of the host is another address.
  BencEntity none(BENC_DICT);
  log.Dump(none.AsDict(), Tunnel(DiscoveryLogAddress("10.0.0.5:3001"), TRANSPORT::TCP, false));
  EXPECT_EQ(DumpAsJson(none, R"([.. | objects | select(has("active"))] | length)"), "0");
  // The incoming tunnel marks the incoming record.
  BencEntity in(BENC_DICT);
  log.Dump(in.AsDict(), incoming);
  EXPECT_EQ(DumpAsJson(in, R"([paths(objects and has("active"))])"),
            R"([["10.0.0.5:3000","TCP","in"]])");
}

TEST_F(DiscoveryLogTest, LogsDumpedIntoOneDictionaryMergeWithTheFirstWinning) {
  SetWallClock(100);
  DiscoveryLog first;
  first.AddSource(peerAddress_, DiscoveryLog::kSourceLan);
  first.RecordError(peerAddress_, TRANSPORT::TCP, SE_NET_STREAM_ERROR, "reset");
  SetWallClock(200);
  DiscoveryLog second;
  second.AddSource(peerAddress_, DiscoveryLog::kSourceTracker);
  second.RecordOutgoing(peerAddress_, TRANSPORT::TCP);
  second.RecordOutgoing(peerAddress_, TRANSPORT::uTP);
  BencEntity dump(BENC_DICT);
  first.Dump(dump.AsDict(), nullptr);
  second.Dump(dump.AsDict(), nullptr);
  EXPECT_EQ(DumpAsJson(dump),
            R"({"10.0.0.5:3000":{"TCP":{"out":{"error":"SE_NET_STREAM_ERROR","msg":"reset",)"
            R"("t":100}},"discovery":["lan"],"uTP":{"out":{"error":"SE_NO_ERROR","t":200}}}})");
}

TEST_F(DiscoveryLogTest, TimesPast2038StayWhole) {
  // 2100-01-01: past the 32-bit range.
  constexpr int64_t kLate = 4102444800;
  SetWallClock(kLate);
  DiscoveryLog log;
  log.RecordOutgoing(peerAddress_, TRANSPORT::uTP3);
  BencEntity dump(BENC_DICT);
  log.Dump(dump.AsDict(), nullptr);
  EXPECT_EQ(DumpAsJson(dump, R"(.["10.0.0.5:3000"].uTP3.out.t)"), std::to_string(kLate));
  EXPECT_EQ(log.GetAddresses().at(peerAddress_).records.begin()->second.time, kLate);
}

}  // namespace
