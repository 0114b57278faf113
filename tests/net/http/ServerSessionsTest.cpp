// Web UI sessions through the embedded server, spoken to with curl: the
// "GUID" cookie that carries a session from one request to the next, and
// the events request that waits in its session for the core's callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/SettingValue.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "core/WebuiListen.h"
#include "crypto/Secrets.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/Server.h"
#include "net/util/WebCache.h"
#include "support/RunTool.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server on a service pool of the test's own with the core thread
// running: the web UI at 127.0.0.1 on a port of the system's choice, no
// password (loopback clients pass), no session left from other tests.
class ServerSessionsTest : public ::testing::Test {
 protected:
  ServerSessionsTest() {
    Settings::SetStoragePath(storage_.Path());
    WebCache::RemoveAll();
    pool_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return pool_.IsLoopRunning(); }));
    Net::SetServiceConnectionManager(&pool_);
    WebUISettings().webui_enable.store(1);
    WebuiListen::Set("127.0.0.1:0");
    TransferSettings::Global().SetValueFromText(TransferSettings::kClientApiEnabled, "false");
    ClearPassword();
    // Action calls without request tokens, past the terms of use.
    WebUISettings().webui_token_auth.store(0);
    CoreSettings().agreed_userterms_version.store(1);
    EXPECT_TRUE(core_.RunAndWait([] { HttpServer::GetServer().Start(); }));
  }
  ~ServerSessionsTest() override {
    CloseServer();
    Net::SetServiceConnectionManager(nullptr);
    EXPECT_TRUE(WaitFor([&] { return pool_.IsEmpty(); }, std::chrono::seconds(20)));
    pool_.Stop();
    core_.Stop();
    WebCache::RemoveAll();
    WebuiListen::Set("");
    WebUISettings().webui_token_auth.store(1);
    CoreSettings().agreed_userterms_version.store(0);
  }

  static void CloseServer() {
    CoUtil::Scheduler scheduler;
    auto task = HttpServer::GetServer().Close(scheduler);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (task.ResumeInnermost() && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(task.IsDone());
  }
  static void ClearPassword() {
    std::lock_guard<std::mutex> lock(SettingValueLock());
    WebUISettings().webui_hashword.Locked() = Secrets::Blob();
    WebUISettings().webui_salt.Locked().clear();
  }

  std::string Url(const std::string& query) const {
    return "http://127.0.0.1:" +
           std::to_string(HttpServer::GetServer().GetBoundAddress().GetPort()) + "/gui/?" + query;
  }
  // One curl request with the test's cookie jar: the head and the body.
  std::string Get(const std::string& query) {
    const std::string jar = storage_ / "cookies";
    return RunTool({"curl", "-s", "-i", "--max-time", "60", "-c", jar, "-b", jar, Url(query)})
        .output;
  }
  static std::string Body(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }
  // The session the cookie jar names, looked up without a change.
  std::shared_ptr<WebCache::WebUISession> JarSession() {
    const std::string text =
        RunTool({"sh", "-c", "grep -o 'GUID.*' " + (storage_ / "cookies")}).output;
    WebUIGuid id;
    if (text.size() < 25 || !id.Parse(text.substr(5, 20))) return nullptr;
    const SockAddr loopback = SockAddr::Parse("127.0.0.1");
    return WebCache::GetSession(&id, false, &loopback);
  }

  TempFolder storage_;
  ServiceConnectionManager pool_{"ServiceConnectionManager", 0};
  RunningMessageThread core_;
};

TEST_F(ServerSessionsTest, TheCookieCarriesOneSessionAcrossRequests) {
  // Without a core manager there is no script interface to answer it.
  const std::string first = Get("action=page");
  ASSERT_NE(first.find("HTTP/1.1 503"), std::string::npos) << first;
  const size_t cookie = first.find("Set-Cookie: GUID=");
  ASSERT_NE(cookie, std::string::npos) << first;
  const std::string line = first.substr(cookie, first.find("\r\n", cookie) - cookie);
  EXPECT_EQ(line.size(),
            std::string("Set-Cookie: GUID=; Path=/; HttpOnly; SameSite=Strict").size() + 20)
      << line;
  EXPECT_NE(line.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << line;

  // The next request names it: no new cookie, and the session is now full.
  const std::string second = Get("action=page");
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos) << second;
  EXPECT_EQ(WebCache::FullSessionCount(), 1u);
  EXPECT_EQ(WebCache::GuestSessionCount(), 0u);
  const auto session = JarSession();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->IsGuest());
  EXPECT_NE(session->GetUserAgent().find("curl"), std::string::npos);
}

TEST_F(ServerSessionsTest, AFullSessionsEventsRequestWaitsForTheCoreEvents) {
  // An action call makes the session (a guest's refusal is the session
  // registry's own, tested with it).
  const std::string first = Get("action=page");
  EXPECT_NE(first.find("Set-Cookie: GUID="), std::string::npos) << first;

  // Named by its cookie, the session is full: the events request waits until
  // the core thread's callback is queued and the service thread delivers it.
  std::string waited;
  std::thread poll([&] { waited = Get("action=events"); });
  // Expectations only until the poll is joined: curl ends by its own time
  // limit when nothing answers it.
  EXPECT_TRUE(WaitFor([&] {
    const auto session = JarSession();
    return session != nullptr && session->WaitingCount() == 1 && session->IsListening();
  }));
  // The session registers as a core listener on the core thread; fire until
  // it has heard the event.
  EXPECT_TRUE(WaitFor(
      [&] {
        core_.RunAndWait(
            [] { ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnPaused); });
        const auto session = JarSession();
        return session == nullptr || session->WaitingCount() == 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50)));
  poll.join();
  EXPECT_NE(waited.find("HTTP/1.1 200"), std::string::npos) << waited;
  EXPECT_NE(waited.find("Content-Type: application/json; charset=utf-8"), std::string::npos)
      << waited;
  const std::string body = Body(waited);
  EXPECT_EQ(body.rfind("{\"value\":[{\"id\":3,\"time\":", 0), 0u) << body;
  EXPECT_NE(body.find(",\"value\":\"{ \\\"value\\\": true}\"}"), std::string::npos) << body;
  EXPECT_EQ(
      RunTool({"python3", "-c", "import json,sys; json.loads(sys.argv[1]); print('ok')", body})
          .output,
      "ok\n");
}

TEST_F(ServerSessionsTest, TheSixthWaitingRequestClosesTheOldestWith500) {
  Get("action=page");
  Get("action=page");
  std::vector<std::string> replies(6);
  std::vector<std::thread> polls;
  for (size_t i = 0; i < 5; ++i) {
    polls.emplace_back([&, i] { replies[i] = Get("action=events"); });
    EXPECT_TRUE(WaitFor([&] {
      const auto session = JarSession();
      return session != nullptr && session->WaitingCount() == i + 1;
    }));
  }
  polls.emplace_back([&] { replies[5] = Get("action=events"); });
  polls[0].join();
  EXPECT_NE(replies[0].find("HTTP/1.1 500 Internal Server Error"), std::string::npos) << replies[0];
  EXPECT_EQ(Body(replies[0]),
            "{\"error\":\"Too many open connections.  Closing the oldest one.\",\"status\":500}");
  EXPECT_TRUE(WaitFor([&] {
    const auto session = JarSession();
    return session != nullptr && session->WaitingCount() == 5;
  }));
  // The other five share one answer.
  EXPECT_TRUE(WaitFor(
      [&] {
        core_.RunAndWait(
            [] { ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnResumed); });
        const auto session = JarSession();
        return session == nullptr || session->WaitingCount() == 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50)));
  for (size_t i = 1; i < 6; ++i) {
    polls[i].join();
    EXPECT_EQ(Body(replies[i]), Body(replies[1])) << i;
  }
  EXPECT_NE(Body(replies[1]).find("{ \\\"value\\\": false}"), std::string::npos) << replies[1];
}

TEST_F(ServerSessionsTest, AWaitingEventsRequestLetsTheServerClose) {
  Get("action=page");
  Get("action=page");
  std::string waited;
  std::thread poll([&] { waited = Get("action=events"); });
  EXPECT_TRUE(WaitFor([&] {
    const auto session = JarSession();
    return session != nullptr && session->WaitingCount() == 1;
  }));
  CloseServer();
  // The waiting request held its connection; now every pipe goes.
  EXPECT_TRUE(WaitFor([&] { return pool_.IsEmpty(); }, std::chrono::seconds(20)));
  poll.join();
  EXPECT_EQ(waited.find("HTTP/1.1"), std::string::npos) << "closed unanswered: " << waited;
}

}  // namespace
