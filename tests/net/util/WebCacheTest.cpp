#include "net/util/WebCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"
#include "util/Base64.h"

namespace {

std::atomic<int64_t> webCacheNow{1700000000};

int64_t WebCacheFakeClock() {
  return webCacheNow.load();
}

SockAddr SessionClient(uint32_t n) {
  return SockAddr::FromIPv4(0x0A000000u + n, 40000);
}

// Answers sent by every RecordingEventsRequest.
std::atomic<int> eventsDelivered{0};

// An events request that records how it was answered.
class RecordingEventsRequest : public WebCache::EventsRequest {
 public:
  void SendEvents(const std::string& json) override {
    answers.push_back(json);
    ++eventsDelivered;
  }
  void RejectTooManyConnections() override { ++rejections; }

  std::vector<std::string> answers;
  int rejections = 0;
};

class WebCacheTest : public ::testing::Test {
 protected:
  WebCacheTest() {
    WebCache::SetClock(WebCacheFakeClock);
    WebCache::RemoveAll();
  }
  ~WebCacheTest() override {
    WebCache::RemoveAll();
    WebCache::SetClock(nullptr);
  }

  // A new guest session of client, its id in *id.
  static std::shared_ptr<WebCache::WebUISession> NewGuest(const SockAddr& client, WebUIGuid* id) {
    *id = WebUIGuid();
    return WebCache::GetSession(id, true, &client);
  }

  // A session confirmed by its first request and promoted by the next.
  static std::shared_ptr<WebCache::WebUISession> NewFull(const SockAddr& client, WebUIGuid* id) {
    std::shared_ptr<WebCache::WebUISession> session = NewGuest(client, id);
    session->Confirm();
    std::shared_ptr<WebCache::WebUISession> again = WebCache::GetSession(id, true, &client);
    EXPECT_EQ(again, session);
    EXPECT_FALSE(session->IsGuest());
    return session;
  }

  static bool Found(const WebUIGuid& id, const SockAddr& client) {
    WebUIGuid copy = id;
    return WebCache::GetSession(&copy, false, &client) != nullptr;
  }
};

TEST_F(WebCacheTest, ANewSessionIsAnUnconfirmedGuestOfItsClientsGroup) {
  const SockAddr client = SessionClient(1);
  WebUIGuid id;
  auto session = NewGuest(client, &id);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(id.IsEmpty());
  EXPECT_EQ(session->GetId(), id);
  EXPECT_EQ(session->GetFlags(),
            WebCache::WebUISession::kUnconfirmed | WebCache::WebUISession::kGuest);
  EXPECT_EQ(session->GetRemoteAddress(), client);
  EXPECT_EQ(WebCache::GuestSessionCount(), 1u);
  EXPECT_EQ(WebCache::FullSessionCount(), 0u);

  // Without create, an unknown id gives nothing; a null id and no client too.
  WebUIGuid unknown;
  ASSERT_TRUE(unknown.Parse("unknownunknownunknow"));
  EXPECT_EQ(WebCache::GetSession(&unknown, false, &client), nullptr);
  EXPECT_EQ(WebCache::GetSession(nullptr, true, nullptr), nullptr);
  // A look-up with an id but no client returns null even for a live session.
  EXPECT_EQ(WebCache::GetSession(&id, true, nullptr), nullptr);
  // An unknown id with create gives a new session and writes its id.
  auto made = WebCache::GetSession(&unknown, true, &client);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(unknown.View(), "unknownunknownunknow");
  EXPECT_EQ(made->GetId(), unknown);
}

TEST_F(WebCacheTest, TheEleventhPromotionDropsTheFirstPromoted) {
  std::vector<WebUIGuid> ids(11);
  std::vector<std::weak_ptr<WebCache::WebUISession>> sessions;
  for (int i = 0; i < 11; ++i) {
    sessions.push_back(NewFull(SessionClient(1), &ids[i]));
    ++webCacheNow;
  }
  EXPECT_EQ(WebCache::FullSessionCount(), 10u);
  EXPECT_TRUE(sessions[0].expired());
  EXPECT_FALSE(Found(ids[0], SessionClient(1)));
  for (int i = 1; i < 11; ++i) EXPECT_TRUE(Found(ids[i], SessionClient(1))) << i;
}

TEST_F(WebCacheTest, AFoundFullSessionMovesToTheFrontAndTheOthersKeepTheirOrder) {
  std::vector<WebUIGuid> ids(10);
  std::vector<std::weak_ptr<WebCache::WebUISession>> sessions;
  for (int i = 0; i < 10; ++i) sessions.push_back(NewFull(SessionClient(1), &ids[i]));
  // Front to back: 9 8 ... 0. Finding 0 puts it first, so 1 is now the last.
  ASSERT_TRUE(Found(ids[0], SessionClient(1)));
  WebUIGuid extra;
  NewFull(SessionClient(1), &extra);
  EXPECT_FALSE(sessions[0].expired());
  EXPECT_TRUE(sessions[1].expired());
  NewFull(SessionClient(1), &extra);
  EXPECT_TRUE(sessions[2].expired());
  EXPECT_FALSE(sessions[3].expired());
}

TEST_F(WebCacheTest, GuestGroupsHoldFiveSessionsAndTenAddresses) {
  std::vector<std::weak_ptr<WebCache::WebUISession>> first;
  WebUIGuid id;
  for (int i = 0; i < 6; ++i) first.push_back(NewGuest(SessionClient(1), &id));
  EXPECT_TRUE(first[0].expired());
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(first[i].expired()) << i;
  EXPECT_EQ(WebCache::GuestSessionCount(), 5u);

  // Nine more addresses fill the ten groups; the eleventh pushes out the
  // least recently used group, address 1, with all its sessions.
  std::weak_ptr<WebCache::WebUISession> second = NewGuest(SessionClient(2), &id);
  for (uint32_t n = 3; n <= 10; ++n) NewGuest(SessionClient(n), &id);
  EXPECT_EQ(WebCache::GuestGroupCount(), 10u);
  NewGuest(SessionClient(11), &id);
  EXPECT_EQ(WebCache::GuestGroupCount(), 10u);
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(first[i].expired()) << i;
  EXPECT_FALSE(second.expired());
  // Groups match on the address alone, whatever the port.
  NewGuest(SockAddr::FromIPv4(0x0A000002u, 1), &id);
  EXPECT_EQ(WebCache::GuestGroupCount(), 10u);
}

TEST_F(WebCacheTest, AnUnconfirmedGuestFoundAgainMovesToTheAskingClientsGroup) {
  WebUIGuid id;
  std::weak_ptr<WebCache::WebUISession> moved = NewGuest(SessionClient(1), &id);
  ASSERT_TRUE(Found(id, SessionClient(2)));
  // Address 1's group went with its only session.
  EXPECT_EQ(WebCache::GuestGroupCount(), 1u);
  EXPECT_TRUE(moved.lock()->IsGuest());
  // Five newer sessions of address 2 push it out of its new group.
  WebUIGuid other;
  for (int i = 0; i < 5; ++i) NewGuest(SessionClient(2), &other);
  EXPECT_TRUE(moved.expired());
}

TEST_F(WebCacheTest, SessionsExpireByTheirAgeAndWhenTheClockGoesBack) {
  struct Case {
    const char* name;
    bool full;
    int64_t age;
    bool found;
  };
  const Case cases[] = {
      {"guest at 599 s", false, 599, true},         {"guest at 600 s", false, 600, false},
      {"full at 1,209,599 s", true, 1209599, true}, {"full at 1,209,600 s", true, 1209600, false},
      {"guest, clock set back", false, -1, false},  {"full, clock set back", true, -1, false},
  };
  for (const Case& c : cases) {
    WebCache::RemoveAll();
    const int64_t created = webCacheNow.load();
    WebUIGuid id;
    std::weak_ptr<WebCache::WebUISession> session =
        c.full ? NewFull(SessionClient(1), &id) : NewGuest(SessionClient(1), &id);
    webCacheNow = created + c.age;
    EXPECT_EQ(Found(id, SessionClient(1)), c.found) << c.name;
    EXPECT_EQ(session.expired(), !c.found) << c.name;
    webCacheNow = created + 1;
  }
}

TEST_F(WebCacheTest, ThePurgeRemovesExpiredGuestsOnceFiveMinutesPassed) {
  WebUIGuid id;
  std::weak_ptr<WebCache::WebUISession> old = NewGuest(SessionClient(1), &id);
  webCacheNow += 600;
  // Any look-up more than 299 s after the last purge sweeps the groups.
  WebUIGuid other;
  NewGuest(SessionClient(2), &other);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(WebCache::GuestGroupCount(), 1u);
}

TEST_F(WebCacheTest, ATokenValidatesLaterButNotOnAnotherSessionNorAtAnotherLength) {
  WebUIGuid id;
  auto session = NewFull(SessionClient(1), &id);
  auto other = NewFull(SessionClient(1), &id);
  auto never = NewFull(SessionClient(1), &id);
  const std::string token = session->GenerateToken();
  ASSERT_EQ(token.size(), WebCache::WebUISession::kTokenLength);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << token;
  EXPECT_TRUE(session->ValidateToken(token));
  webCacheNow += 10 * 86400;
  EXPECT_TRUE(session->ValidateToken(token)) << "the session's own nonce is good at any age";

  other->GenerateToken();
  EXPECT_FALSE(other->ValidateToken(token));
  EXPECT_FALSE(never->ValidateToken(token)) << "a session that never made a token takes none";

  ByteVector bytes = DecodeBase64(token);
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_FALSE(session->ValidateToken(Base64EncodeString(bytes.data(), 47)));
  bytes.push_back(0);
  EXPECT_FALSE(session->ValidateToken(Base64EncodeString(bytes.data(), 49)));
  bytes.pop_back();
  bytes[0] ^= 1;
  EXPECT_FALSE(session->ValidateToken(Base64EncodeString(bytes.data(), 48)));
  EXPECT_FALSE(session->ValidateToken(""));

  const ByteVector page = session->MakeTokenPage("<div id='token'>", "</div>");
  const std::string text(page.begin(), page.end());
  ASSERT_EQ(text.size(), 16 + 64 + 6u);
  EXPECT_EQ(text.substr(0, 16), "<div id='token'>");
  EXPECT_EQ(text.substr(80), "</div>");
  EXPECT_TRUE(session->ValidateToken(text.substr(16, 64)));
}

// Session events: a full session subscribed once listens.
class WebCacheEventsTest : public WebCacheTest {
 protected:
  WebCacheEventsTest() : session_(NewFull(SessionClient(1), &id_)) {}

  void Send(int32_t id, const std::string& value) {
    ScopedCoreLock lock;
    session_->SendCallback(id, value, false);
  }
  std::shared_ptr<RecordingEventsRequest> Wait() {
    auto request = std::make_shared<RecordingEventsRequest>();
    EXPECT_EQ(session_->Subscribe(request), SE_NO_ERROR);
    return request;
  }
  void CheckIdle() {
    ScopedCoreLock lock;
    WebCache::CheckIdleListeners();
  }

  WebUIGuid id_;
  std::shared_ptr<WebCache::WebUISession> session_;
};

TEST_F(WebCacheEventsTest, CallbacksQueueOnlyWhileListeningAndTheLast25AreDeliveredInOrder) {
  Send(12, "{}");
  EXPECT_EQ(session_->QueuedEventCount(), 0u) << "not listening yet";
  auto first = Wait();
  EXPECT_TRUE(session_->IsListening());
  Send(3, "first");
  WebCache::DeliverAllEvents();
  ASSERT_EQ(first->answers.size(), 1u);
  EXPECT_EQ(session_->WaitingCount(), 0u);

  for (int i = 0; i < 26; ++i) Send(100 + i, "v" + std::to_string(i));
  EXPECT_EQ(session_->QueuedEventCount(), 25u);
  auto second = Wait();
  WebCache::DeliverAllEvents();
  ASSERT_EQ(second->answers.size(), 1u);
  std::string expected = "{\"value\":[";
  for (int i = 1; i < 26; ++i) {
    if (i > 1) expected += ",";
    expected += "{\"id\":" + std::to_string(100 + i) +
                ",\"time\":" + std::to_string(webCacheNow.load()) + ",\"value\":\"v" +
                std::to_string(i) + "\"}";
  }
  expected += "]}";
  EXPECT_EQ(second->answers[0], expected);
  EXPECT_EQ(session_->QueuedEventCount(), 0u);
}

TEST_F(WebCacheEventsTest, TheSixthWaitingRequestRefusesTheOldestAndAllWaitingShareOneAnswer) {
  std::vector<std::shared_ptr<RecordingEventsRequest>> requests;
  for (int i = 0; i < 6; ++i) requests.push_back(Wait());
  EXPECT_EQ(requests[0]->rejections, 1);
  EXPECT_EQ(session_->WaitingCount(), 5u);
  WebCache::DeliverAllEvents();
  for (const auto& request : requests) EXPECT_TRUE(request->answers.empty()) << "nothing queued";

  Send(12, std::string("cut\0here", 8));
  WebCache::DeliverAllEvents();
  const std::string expected =
      "{\"value\":[{\"id\":12,\"time\":" + std::to_string(webCacheNow.load()) +
      ",\"value\":\"cut\"}]}";
  for (int i = 1; i < 6; ++i) {
    ASSERT_EQ(requests[i]->answers.size(), 1u) << i;
    EXPECT_EQ(requests[i]->answers[0], expected);
    EXPECT_EQ(requests[i]->rejections, 0);
  }
  EXPECT_TRUE(requests[0]->answers.empty());
}

TEST_F(WebCacheEventsTest, AListenerIdleFor31SecondsStopsAndLosesItsQueue) {
  Wait();
  Send(1, "x");
  WebCache::DeliverAllEvents();
  Send(2, "queued");
  webCacheNow += 30;
  CheckIdle();
  EXPECT_TRUE(session_->IsListening()) << "30 s is not yet idle";
  EXPECT_EQ(session_->QueuedEventCount(), 1u);
  webCacheNow += 1;
  CheckIdle();
  EXPECT_FALSE(session_->IsListening());
  EXPECT_EQ(session_->QueuedEventCount(), 0u);
  Send(3, "late");
  EXPECT_EQ(session_->QueuedEventCount(), 0u);
  // The next events request subscribes it again.
  Wait();
  EXPECT_TRUE(session_->IsListening());
}

TEST_F(WebCacheEventsTest, ASessionWithAWaitingRequestIsNeverIdle) {
  Wait();
  webCacheNow += 3600;
  CheckIdle();
  EXPECT_TRUE(session_->IsListening());
}

TEST_F(WebCacheEventsTest, ASessionPushedOutOfTheRegistryLetsItsWaitingRequestsGo) {
  std::weak_ptr<RecordingEventsRequest> waiting = Wait();
  WebUIGuid id;
  for (int i = 0; i < 10; ++i) NewFull(SessionClient(1), &id);
  EXPECT_TRUE(waiting.expired()) << "nobody would answer it, and it would hold its connection";
  EXPECT_EQ(session_->WaitingCount(), 0u);
}

TEST_F(WebCacheEventsTest, AGuestsEventsRequestIsRefusedAndLeavesItAGuest) {
  WebUIGuid id;
  auto guest = NewGuest(SessionClient(2), &id);
  guest->Confirm();
  auto request = std::make_shared<RecordingEventsRequest>();
  EXPECT_EQ(guest->Subscribe(request), SE_WU_CONNECTION_NOT_INITIALIZED);
  EXPECT_EQ(SE_WU_CONNECTION_NOT_INITIALIZED, 1000000000506ULL);
  EXPECT_TRUE(guest->IsGuest());
  EXPECT_FALSE(guest->IsListening());
  EXPECT_EQ(guest->WaitingCount(), 0u);
}

// The service thread looks sessions up, makes, promotes and evicts them,
// subscribes and delivers, while the core thread fires events into the
// registered sessions, runs the idle check and deletes the removed ones.
TEST_F(WebCacheTest, LookUpsOnTheServiceThreadRaceNothingOnTheCoreThread) {
  RunningMessageThread core;
  std::atomic<bool> done{false};
  std::atomic<int> coreRounds{0};
  std::thread coreSide([&] {
    while (!done.load()) {
      core.RunAndWait([&] {
        ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnPaused);
        WebCache::CheckIdleListeners();
      });
      ++coreRounds;
    }
  });
  eventsDelivered = 0;
  std::vector<std::shared_ptr<RecordingEventsRequest>> held;
  for (int round = 0; round < 3000; ++round) {
    const SockAddr client = SessionClient(round % 13);
    WebUIGuid id;
    auto session = WebCache::GetSession(&id, true, &client);
    ASSERT_NE(session, nullptr);
    session->Confirm();
    session->SetClient(client, client, "agent");
    session = WebCache::GetSession(&id, true, &client);
    if (session == nullptr) continue;
    auto request = std::make_shared<RecordingEventsRequest>();
    session->Subscribe(request);
    held.push_back(request);
    if (round % 7 == 0) webCacheNow += 11;
    const std::string token = session->GenerateToken();
    EXPECT_TRUE(session->ValidateToken(token));
    WebCache::DeliverAllEvents();
    if (held.size() > 64) held.erase(held.begin(), held.begin() + 32);
  }
  // On a loaded or two-core machine the core thread may have had no turn
  // during the rounds: its events reach the requests still waiting at the
  // service thread's next passes.
  ASSERT_TRUE(WaitFor([&] {
    WebCache::DeliverAllEvents();
    return coreRounds.load() > 10 && eventsDelivered.load() > 0;
  })) << "the core thread's events reached the waiting requests";
  done = true;
  coreSide.join();
  WebCache::RemoveAll();
  // The removed sessions' deletions ran on the core thread.
  ASSERT_TRUE(core.RunAndWait([] {}));
  core.Stop();
}

}  // namespace
