#include "net/TrackerServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/TrackerFakes.h"
#include "util/BencEntity.h"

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
  // Cut bencoding, a list, and an empty frame (asserted as well).
  for (const std::string& body : {std::string("d1:a"), std::string("li1ee"), std::string()}) {
    server.FeedSlot(3, ByteVector(body.data(), body.size()));
  }
  EXPECT_EQ(log_.CountContaining("got corrupted packet from 10.0.0.1:3000/TCP["), 3u);
  EXPECT_TRUE(log_.Contains("]: 6C69316565"));
  EXPECT_TRUE(server_->HasSocket(3));
  EXPECT_EQ(server_->GetAnsweringSlot(), Server::kNoSlot);
  EXPECT_EQ(listener_.events, (Strings{"state 1 4", "state 2 3"}));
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

}  // namespace
