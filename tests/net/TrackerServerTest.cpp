#include "net/TrackerServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/ServiceConnectionManager.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/TrackerFakes.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

using Tracker::Server;
using Strings = std::vector<std::string>;

BencEntity TrackerServerReply(int64_t time) {
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertInt64("time", time);
  return reply;
}

// A tracker server on wires, both families on, "utp;tcp" unless the test
// says otherwise, the core clock held.
class TrackerServerTest : public ::testing::Test {
 protected:
  TrackerServerTest()
      : savedIPv4_(CoreSettings().net_disable_ipv4.load()),
        savedIPv6_(CoreSettings().net_disable_ipv6.load()),
        savedLimit_(CoreSettings().max_packet_size.load()) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreSettings().net_disable_ipv4.store(false);
    CoreSettings().net_disable_ipv6.store(false);
    CoreSettings().max_packet_size.store(32);
  }
  ~TrackerServerTest() override {
    server_.reset();
    network_.Settle();
    CoreSettings().net_disable_ipv4.store(savedIPv4_);
    CoreSettings().net_disable_ipv6.store(savedIPv6_);
    CoreSettings().max_packet_size.store(savedLimit_);
  }

  WiredTrackerServer& Make(const char* ipv4 = "10.0.0.1:3000",
                           const char* ipv6 = "[2001:db8::1]:3000") {
    server_ = std::make_shared<WiredTrackerServer>(
        network_, run_, &listener_, ipv4 != nullptr ? SockAddr::Parse(ipv4) : SockAddr::Any(false),
        ipv6 != nullptr ? SockAddr::Parse(ipv6) : SockAddr::Any(true));
    return *server_;
  }
  void Protocols(const char* text) {
    run_->settings->SetValueFromText(TransferSettings::kTrackerProtocols, text);
  }
  // The slot states 0 to 3 as one text, "3:0" for a failed slot of code 0.
  Strings Slots() const {
    Strings states;
    for (int slot = 0; slot < Server::kSlotCount; ++slot) {
      const Server::SlotStatus& status = server_->GetSlotStatus(slot);
      states.push_back(std::to_string(status.state) +
                       (status.state == Server::kFailed
                            ? ":" + std::string(status.error == 0 ? "0" : "e")
                            : ""));
    }
    return states;
  }
  void Advance(int64_t seconds) {
    clock_.Advance(seconds);
    server_->RunTasks();
  }
  // Connects the slot after a first pass opened only the preferred one
  // and the retry opened the rest.
  void OpenAll() {
    server_->StartConnecting();
    network_.Settle();
    Advance(Server::kRetrySeconds);
  }

  ScopedCoreLock lock_;
  FakeMonotonicSeconds clock_;
  LogCapture log_{LogCategory::kNetwork};
  HandDrivenNetwork network_;
  std::shared_ptr<RunContext> run_ = std::make_shared<RunContext>();
  RecordingTrackerListener listener_;
  std::shared_ptr<WiredTrackerServer> server_;
  bool savedIPv4_;
  bool savedIPv6_;
  int32_t savedLimit_;
};

TEST_F(TrackerServerTest, TheFirstPassOpensThePreferredSlotAndTheRetryTheOthers) {
  WiredTrackerServer& server = Make();
  server.StartConnecting();
  EXPECT_EQ(server.opened, std::vector<int>{0});
  EXPECT_EQ(listener_.events, Strings{"state 1 0"});
  // A second passes: nothing; the second one opens the other three, never
  // the connecting slot again.
  Advance(1);
  EXPECT_EQ(server.opened, std::vector<int>{0});
  Advance(1);
  EXPECT_EQ(server.opened, (std::vector<int>{0, 1, 2, 3}));
  Advance(2);
  EXPECT_EQ(server.opened, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Slots(), (Strings{"1", "1", "1", "1"}));
}

TEST_F(TrackerServerTest, TcpOnlyFailsTheUtpSlotsWithCodeZeroAndOpensOnlyTcp) {
  Protocols("tcp");
  WiredTrackerServer& server = Make();
  server.StartConnecting();
  EXPECT_EQ(server.opened, (std::vector<int>{2, 3}));
  EXPECT_EQ(Slots(), (Strings{"3:0", "3:0", "1", "1"}));
  EXPECT_EQ(listener_.events, Strings{"state 1 4"});
  // A text that only looks like one: the comparison is exact.
  Protocols("UTP;TCP");
  WiredTrackerServer& other = Make();
  other.StartConnecting();
  EXPECT_TRUE(other.opened.empty());
  EXPECT_EQ(Slots(), (Strings{"3:0", "3:0", "3:0", "3:0"}));
}

TEST_F(TrackerServerTest, AnIPv4OnlyTrackerFailsOnlyOnceBothIPv4SlotsHaveFailed) {
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  OpenAll();
  EXPECT_EQ(server.opened, (std::vector<int>{0, 3}));
  EXPECT_EQ(Slots(), (Strings{"1", "3:0", "3:0", "1"}));
  server.CloseSlot(0);
  EXPECT_EQ(server_->GetState(), Server::kConnecting);
  server.CloseSlot(3);
  EXPECT_EQ(server_->GetState(), Server::kFailed);
  EXPECT_EQ(listener_.events, (Strings{"state 1 0", "state 3 4"}));
  const std::map<int32_t, ErrorInfo> errors = server_->CollectErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.at(0).sync_error, SE_CONNECTION_EOF);
  EXPECT_EQ(errors.at(0).message, "closed by peer");
  EXPECT_EQ(errors.at(3).http_code, 200);
  // A close that names no code is the tracker's.
  Server::SlotStatus status;
  status.SetClosed(SE_NO_ERROR, "");
  EXPECT_EQ(status.error, SE_TRACKER_CONNECTION_CLOSED);
  EXPECT_EQ(status.errorText, "Tracker connection is closed by server");
  EXPECT_TRUE(log_.Contains("closing connection to 10.0.0.1:3000/TCP["));
}

TEST_F(TrackerServerTest, TcpAnswersFirstThenUtpTakesOverAndDropsTheTcpConnections) {
  WiredTrackerServer& server = Make();
  OpenAll();
  server.ConnectSlot(3);
  server.ConnectSlot(2);
  EXPECT_EQ(server_->GetBestSlot(), 2);
  server.FeedSlot(3, TrackerServerReply(7));
  EXPECT_EQ(server_->GetAnsweringSlot(), 3);
  EXPECT_EQ(server_->GetTransport(), TRANSPORT::TCP);
  EXPECT_EQ(server_->GetAddressFamily(), SockAddr::kFamilyIPv4);
  // uTP over IPv4 comes up: connected again, on slot 0.
  server.ConnectSlot(0);
  EXPECT_EQ(listener_.events,
            (Strings{"state 1 0", "state 2 3", "state 2 2", "message {\"time\":7}", "state 2 0"}));
  EXPECT_EQ(server_->GetBestSlot(), 0);
  EXPECT_TRUE(server_->HasSocket(3));
  server.FeedSlot(0, TrackerServerReply(8));
  EXPECT_EQ(server.dropped, (Strings{"slot 1", "slot 2", "slot 3"}));
  EXPECT_EQ(Slots(), (Strings{"2", "0", "0", "0"}));
  EXPECT_FALSE(server_->HasSocket(3));
  EXPECT_EQ(server_->GetAnsweringSlot(), 0);
  EXPECT_EQ(server_->GetTransport(), TRANSPORT::uTP);
  EXPECT_TRUE(log_.Contains("shutting down unused connection to 10.0.0.1:3000/TCP["));
  // Answered: no connecting pass any more.
  server.StartConnecting();
  EXPECT_EQ(server.opened.size(), 4u);
}

TEST_F(TrackerServerTest, ARequestAnsweredAt29SecondsKeepsItsSlotAndOneSilentFor31Fails) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  BencEntity request(BENC_DICT);
  request.AsDict().InsertString("m", "get_peers");
  server.SendToSlot(3, request);
  Advance(29);
  server.FeedSlot(3, TrackerServerReply(1));
  Advance(1);
  EXPECT_TRUE(server_->HasSocket(3));
  server.SendToSlot(3, request);
  Advance(30);
  EXPECT_TRUE(server_->HasSocket(3));
  Advance(1);
  EXPECT_FALSE(server_->HasSocket(3));
  EXPECT_EQ(server_->GetSlotStatus(3).error, SE_TRACKER_NOT_RESPONDING);
  EXPECT_EQ(server_->GetState(), Server::kFailed);
  EXPECT_TRUE(log_.Contains(
      "tracker 10.0.0.1:3000/TCP didn't responded in 30 seconds. shutdown connection"));
}

TEST_F(TrackerServerTest, AnEmptyDictionaryMakesTheAnsweringSlotButDoesNotStopTheClock) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  BencEntity request(BENC_DICT);
  request.AsDict().InsertString("m", "get_peers");
  server.SendToSlot(3, request);
  Advance(10);
  server.FeedSlot(3, BencEntity(BENC_DICT));
  EXPECT_EQ(server_->GetAnsweringSlot(), 3);
  EXPECT_EQ(listener_.events.back(), "message {}");
  Advance(21);
  EXPECT_FALSE(server_->HasSocket(3));
}

TEST_F(TrackerServerTest, TwentyOneSilentSecondsPutOneEmptyFrameOnTheWire) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  BencEntity request(BENC_DICT);
  request.AsDict().InsertString("m", "get_peers");
  server.SendToSlot(3, request);
  server.FeedSlot(3, TrackerServerReply(1));
  EXPECT_EQ(TrackerUnframe(server.Wire(3).TakeSent()),
            std::vector<ByteVector>{ByteVector("d1:m9:get_peerse", 16)});
  Advance(20);
  EXPECT_TRUE(server.Wire(3).TakeSent().empty());
  Advance(1);
  EXPECT_EQ(server.Wire(3).TakeSent(), (std::vector<uint8_t>{0, 0, 0, 0}));
  Advance(1);
  EXPECT_TRUE(server.Wire(3).TakeSent().empty());
}

TEST_F(TrackerServerTest, FailedSlotsAreRetriedEveryTwoSecondsUntilOneConnects) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  EXPECT_EQ(server.opened, std::vector<int>{3});
  server.CloseSlot(3);
  EXPECT_EQ(server_->GetState(), Server::kFailed);
  Advance(2);
  EXPECT_EQ(server.opened, (std::vector<int>{3, 3}));
  // The retry of a failed slot still counts as failed.
  EXPECT_TRUE(server_->GetSlotStatus(3).HasFailed());
  server.ConnectSlot(3);
  EXPECT_FALSE(server_->GetSlotStatus(3).HasFailed());
  server.CloseSlot(3);
  EXPECT_EQ(server_->GetState(), Server::kFailed);
  // Connected once: the timer went; only the upgrade pass tries again.
  Advance(2);
  EXPECT_EQ(server.opened, (std::vector<int>{3, 3}));
  Advance(300);
  EXPECT_EQ(server.opened, (std::vector<int>{3, 3, 3}));
}

TEST_F(TrackerServerTest, APoolThatIsNotRunningLeavesTheSlotAsItWas) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.poolRunning = false;
  server.StartConnecting();
  EXPECT_EQ(server.opened, std::vector<int>{3});
  EXPECT_EQ(Slots(), (Strings{"3:0", "3:0", "3:0", "0"}));
  EXPECT_EQ(server_->GetState(), Server::kConnecting);
}

TEST_F(TrackerServerTest, ACorruptFrameIsLoggedAndTheConnectionStays) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  // Cut bencoding, a list, an empty frame and a mebibyte of junk, a second
  // apart: each is a bounded line, none an assertion (a tracker's reply is
  // outside input).
  for (const std::string& body :
       {std::string("d1:a"), std::string("li1ee"), std::string(), std::string(1 << 20, 'j')}) {
    server.FeedSlot(3, ByteVector(body.data(), body.size()));
    Advance(1);
  }
  EXPECT_EQ(log_.CountContaining("got corrupted packet from 10.0.0.1:3000/TCP["), 4u);
  EXPECT_EQ(log_.CountContaining("(1 since the last such line)"), 4u);
  EXPECT_TRUE(log_.Contains("]: 6C69316565 (5 bytes)"));
  EXPECT_TRUE(log_.Contains("]: 6A6A6A6A"));
  EXPECT_TRUE(log_.Contains("6A... (1048576 bytes)"));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  for (const std::string& line : log_.Lines()) EXPECT_LE(line.size(), 1024u);
  EXPECT_TRUE(server_->HasSocket(3));
  EXPECT_EQ(server_->GetAnsweringSlot(), Server::kNoSlot);
  EXPECT_EQ(listener_.events, (Strings{"state 1 4", "state 2 3"}));
}

// A tracker can send bad frames by the hundred thousand (an empty frame is
// four bytes on the wire): they share a line a second, each line counting
// the frames since the one before, so none goes unseen.
TEST_F(TrackerServerTest, AFloodOfCorruptFramesWritesALineASecondWithItsCount) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  constexpr int kSeconds = 5;
  constexpr uint64_t kPerSecond = 20000;
  for (int second = 0; second < kSeconds; ++second) {
    for (uint64_t frame = 0; frame < kPerSecond; ++frame) server.FeedSlot(3, ByteVector());
    Advance(1);
  }
  // The frame that opens the next spell carries the rest of the last one.
  server.FeedSlot(3, ByteVector());
  const std::string kLine = "got corrupted packet from 10.0.0.1:3000/TCP[";
  EXPECT_EQ(log_.CountContaining(kLine), static_cast<size_t>(kSeconds + 1));
  uint64_t counted = 0;
  for (const std::string& line : log_.Lines()) {
    if (line.find(kLine) == std::string::npos) continue;
    const size_t open = line.rfind(" (");
    ASSERT_NE(open, std::string::npos) << line;
    ASSERT_NE(line.find(" since the last such line)", open), std::string::npos) << line;
    counted += std::stoull(line.substr(open + 2));
  }
  EXPECT_EQ(counted, kSeconds * kPerSecond + 1);
  // The first frame of the flood is written at once, on its own.
  EXPECT_EQ(log_.CountContaining("(1 since the last such line)"), 1u);
  EXPECT_EQ(log_.CountContaining("(20000 since the last such line)"),
            static_cast<size_t>(kSeconds));
  EXPECT_TRUE(server_->HasSocket(3));
}

// A well-formed reply of any size is logged by its start and length: the
// tracker's bytes never make a line of their own size.
TEST_F(TrackerServerTest, AWellFormedLargeReplyIsLoggedBounded) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  const std::string filler(512 * 1024, 'f');
  const std::string body = "d1:x" + std::to_string(filler.size()) + ":" + filler + "e";
  server.FeedSlot(3, ByteVector(body.data(), body.size()));
  EXPECT_EQ(log_.CountContaining("got message from 10.0.0.1:3000/TCP["), 1u);
  EXPECT_TRUE(log_.Contains("]: d1:x524288:ffff"));
  EXPECT_TRUE(log_.Contains("f... (" + std::to_string(body.size()) + " bytes)"));
  for (const std::string& line : log_.Lines()) EXPECT_LE(line.size(), 1024u);
}

// A reply over the tracker's bound is read whole as it comes and reaches
// the listener within the bound: its other keys as sent while they fit (a
// sixteenth of the bound) and, of its list, whole entries drawn from all of
// it. A share that does not fit is lost, and the reply answers the oldest
// request the connection awaits, a request passed over by a later answer
// no longer waits, and the frames after a cut one are read whole.
TEST_F(TrackerServerTest, AReplyOverTheBoundIsSampledWithinItAndAnswersTheOldestRequestWaiting) {
  static constexpr size_t kBound = 400;
  run_->settings->SetValueFromText(TransferSettings::kTrackerMaxReplySize,
                                   std::to_string(kBound).c_str());
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  listener_.events.clear();
  const auto ask = [&server](const std::string& share) {
    BencEntity request(BENC_DICT);
    request.AsDict().InsertString("m", "get_peers");
    request.AsDict().InsertString("share", share);
    server.SendToSlot(3, request);
  };
  // An entry of a 20-byte id is 28 bytes: 13 fit in the 364 bytes the list
  // has, and the 25 bytes of the other keys hold "a" and the share. The
  // list's elements that are no entry take no place.
  const auto reply = [](size_t pad, const std::string& share) {
    std::string body = "d1:a" + std::to_string(pad) + ":" + std::string(pad, 'x') + "5:peersl";
    for (int i = 0; i < 40; ++i) {
      body += "d1:p20:" + std::string(15, 'q') + std::to_string(10000 + i) + "eded1:pi3ee";
    }
    return body + "e5:share" + std::to_string(share.size()) + ":" + share + "4:timei5ee";
  };
  const auto check = [](const BencEntity& message, size_t pad, const std::string& share) {
    ASSERT_TRUE(message.IsDict());
    // Besides the share given to a reply that lost its own.
    const size_t given = share == "wrong" || share.empty()
                             ? 0
                             : 8 + std::to_string(share.size()).size() + share.size();
    EXPECT_LE(Bencoding::Serialize(message).size(), kBound + given);
    const BencEntity* a = message.AsDict().Find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetString(), std::string(pad, 'x'));
    const BencEntity* peers = message.AsDict().Find("peers");
    ASSERT_NE(peers, nullptr);
    ASSERT_TRUE(peers->IsList());
    std::set<int64_t> seen;
    for (size_t i = 0; i < peers->AsList().GetCount(); ++i) {
      const BencEntity* entry = peers->AsList().ElementAt(i);
      ASSERT_TRUE(entry->IsDict());
      const std::string p = entry->AsDict().Find("p")->GetString();
      ASSERT_EQ(p.substr(0, 15), std::string(15, 'q'));
      const int64_t number = std::stoll(p.substr(15));
      EXPECT_TRUE(number >= 10000 && number < 10040) << p;
      seen.insert(number);
    }
    EXPECT_EQ(seen.size(), 13u);
    const BencEntity* found = message.AsDict().Find("share");
    EXPECT_EQ(found != nullptr ? found->GetString() : "", share);
  };
  for (size_t pad : {0, 3, 6}) {
    SCOPED_TRACE(pad);
    listener_.events.clear();
    listener_.messages.clear();
    ask("s" + std::to_string(pad));
    ask("next");
    // The share fits: the reply is routed by its own.
    const std::string body = reply(pad, "wrong");
    ASSERT_GT(body.size(), kBound);
    server.FeedSlot(3, ByteVector(body.data(), body.size()));
    const std::string answer = "d5:share4:next4:timei5ee";
    server.FeedSlot(3, ByteVector(answer.data(), answer.size()));
    ASSERT_EQ(listener_.messages.size(), 2u);
    check(listener_.messages[0], pad, "wrong");
    BencEntity next(BENC_DICT);
    next.AsDict().InsertString("share", "next");
    next.AsDict().InsertInt64("time", 5);
    EXPECT_EQ(listener_.events[1], "message " + next.ToSanitizedJson());
  }
  // A share past the room of the other keys answers the oldest waiting, a
  // request passed over no longer waits, and with nothing waiting the reply
  // has no share, which routes it nowhere.
  listener_.events.clear();
  listener_.messages.clear();
  ask("old");
  ask("older");
  ask("last");
  const std::string answer = "d5:share5:oldere";
  server.FeedSlot(3, ByteVector(answer.data(), answer.size()));
  for (const char* share : {"last", ""}) {
    const std::string body = reply(0, std::string(60, 'z'));
    server.FeedSlot(3, ByteVector(body.data(), body.size()));
    ASSERT_FALSE(listener_.messages.empty());
    check(listener_.messages.back(), 0, share);
  }
  EXPECT_TRUE(log_.Contains("over the bound: reading a sample of its peers in "));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  EXPECT_TRUE(server_->HasSocket(3));
}

// A list past the default bound (1 MiB), the live entry last: each reply's
// sample is drawn from the whole list, so the live entry reaches the
// listener within a few replies (about 3,270 of 5,000 entries kept a
// reply: 30 replies all miss with a chance below 1e-13), and what reaches
// it stays within the bound.
TEST_F(TrackerServerTest, AnEntryPastTheBoundOfAReplyReachesTheListenerWithinAFewReplies) {
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  const std::string pad(280, 'x');
  std::string body = "d5:peersl";
  for (int i = 0; i < 5000; ++i) {
    body += "d1:p20:" + std::string(15, 'q') + std::to_string(10000 + i) + "1:x280:" + pad + "e";
  }
  body += "e5:share4:livee";
  ASSERT_GT(body.size(), (size_t{1} << 20) * 4 / 3);
  bool met = false;
  int replies = 0;
  while (!met && replies < 30) {
    listener_.messages.clear();
    server.FeedSlot(3, ByteVector(body.data(), body.size()));
    ++replies;
    ASSERT_EQ(listener_.messages.size(), 1u);
    const BencEntity& message = listener_.messages[0];
    EXPECT_LE(Bencoding::Serialize(message).size(), size_t{1} << 20);
    const BencEntity* peers = message.AsDict().Find("peers");
    ASSERT_TRUE(peers != nullptr && peers->IsList());
    EXPECT_GT(peers->AsList().GetCount(), 3000u);
    for (size_t i = 0; i < peers->AsList().GetCount(); ++i) {
      met = met || peers->AsList().ElementAt(i)->AsDict().Find("p")->GetString() ==
                       std::string(15, 'q') + "14999";
    }
  }
  EXPECT_TRUE(met) << "not met in " << replies << " replies";
  EXPECT_TRUE(server_->HasSocket(3));
}

TEST_F(TrackerServerTest, TheStatusGivesEachAddressItsSlotsWithTheWholeSecond) {
  // Past 2038: 32 bits would wrap.
  const int64_t savedWall = CoreClock::wallTime.load();
  CoreClock::wallTime.store(5000000000);
  Protocols("tcp");
  WiredTrackerServer& server = Make("10.0.0.1:3000", nullptr);
  server.StartConnecting();
  server.ConnectSlot(3);
  server.CloseSlot(3);
  BencEntity status(BENC_DICT);
  server_->GetStatus(status.AsDict());
  CoreClock::wallTime.store(savedWall);
  EXPECT_EQ(status.ToSanitizedJson(),
            "{\"10.0.0.1:3000\":{\"TCP\":{\"error\":\"SE_CONNECTION_EOF\",\"msg\":"
            "\"error: closed by peer\",\"t\":5000000000},\"uTP\":{"
            "\"error\":\"SE_NO_ERROR\",\"t\":5000000000}}}");
}

// ---- Over a real TCP connection on loopback.

// What the server tells its owner from the core thread; on connection the
// owner sends one request, as the controller does.
class TrackerLoopbackOwner : public Server::IListener {
 public:
  void OnServerMessage(const std::shared_ptr<Server>&, const BencEntity& dictionary) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("message " + dictionary.ToSanitizedJson());
  }
  void OnServerStateChanged(const std::shared_ptr<Server>& server, int state, int slot) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("state " + std::to_string(state) + " " + std::to_string(slot));
    if (state != Server::kConnected) return;
    BencEntity request(BENC_DICT);
    request.AsDict().InsertString("m", "get_peers");
    server->SendToSlot(slot, request);
  }
  const int* GetPreferredSlot() override { return &preferred; }
  Strings Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }

  int preferred = 0;
  std::mutex mutex;
  Strings events;
};

// Reads exactly length bytes within ten seconds.
bool TrackerLoopbackRead(int descriptor, uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    pollfd entry{descriptor, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1) return false;
    const ssize_t got = read(descriptor, out + done, length - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

TEST(TrackerServerLoopbackTest, ATcpTrackerOnLoopbackGetsTheFramedRequestAndItsReplyArrives) {
  const bool savedIPv4 = CoreSettings().net_disable_ipv4.load();
  CoreSettings().net_disable_ipv4.store(false);
  CoreSettings().max_packet_size.store(32);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const SockAddr tracker = SockAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&address));

  ServiceConnectionManager manager("ServiceConnectionManager", 0);
  manager.StartThreads();
  ASSERT_TRUE(WaitFor([&] { return manager.IsLoopRunning(); }));
  Net::SetServiceConnectionManager(&manager);
  auto run = std::make_shared<RunContext>();
  run->settings->SetValueFromText(TransferSettings::kTrackerProtocols, "tcp");
  TrackerLoopbackOwner owner;
  std::shared_ptr<Server> server;
  {
    RunningMessageThread core(run);
    ASSERT_TRUE(core.RunAndWait([&] {
      server = std::make_shared<Server>(run, &owner, 300, tracker, SockAddr::Any(true));
      server->StartConnecting();
    }));
    pollfd entry{listener, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    uint8_t frame[4 + 16];
    ASSERT_TRUE(TrackerLoopbackRead(connection, frame, sizeof(frame)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), sizeof(frame)),
              std::string("\0\0\0\x10", 4) + "d1:m9:get_peerse");
    const std::string reply = std::string("\0\0\0\x0B", 4) + "d4:timei5ee";
    ASSERT_EQ(write(connection, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_TRUE(WaitFor([&] { return owner.Events().size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(owner.Events(), (Strings{"state 1 4", "state 2 3", "message {\"time\":5}"}));
    // The tracker closes: the slot fails with the socket's end of stream.
    close(connection);
    EXPECT_TRUE(WaitFor([&] { return owner.Events().size() == 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(owner.Events().back(), "state 3 4");
    ASSERT_TRUE(core.RunAndWait([&] {
      EXPECT_EQ(server->GetSlotStatus(3).error, SE_CONNECTION_EOF);
      server.reset();
    }));
  }
  EXPECT_TRUE(WaitFor([&] { return manager.PipeCount() == 0; }, std::chrono::seconds(10)));
  Net::SetServiceConnectionManager(nullptr);
  EXPECT_TRUE(manager.Stop());
  close(listener);
  CoreSettings().net_disable_ipv4.store(savedIPv4);
}

}  // namespace
