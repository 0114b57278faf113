#include "net/http/HttpConnectionPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "core/SyncMessageThread.h"
#include "net/ServiceConnectionManager.h"
#include "support/HttpResponder.h"
#include "support/WaitFor.h"

namespace {

const char kPoolHello[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// A pool on one network pool of its own, with a network state and a
// shutdown switch the test sets.
class HttpConnectionPoolTest : public ::testing::Test {
 protected:
  HttpConnectionPoolTest() {
    network_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return network_.IsLoopRunning(); }));
    // A handshake that the plain responder never answers fails soon.
    pool_ = MakePool("2");
  }
  // A pool whose requests time out after timeout seconds without traffic.
  std::unique_ptr<HttpConnectionPool> MakePool(const char* timeout) {
    HttpConnectionPool::Environment environment;
    environment.networkState = [this] { return state_.load(); };
    environment.shuttingDown = [this] { return shuttingDown_.load(); };
    environment.networkPoolCount = [] { return size_t{1}; };
    environment.networkPool = [this](size_t) { return &network_; };
    auto context = std::make_shared<RunContext>();
    EXPECT_TRUE(context->settings->SetValueFromText(TransferSettings::kNetHttpTimeout, timeout));
    return std::make_unique<HttpConnectionPool>(context, std::move(environment));
  }
  ~HttpConnectionPoolTest() override {
    state_.store(0);
    pool_.reset();
    EXPECT_TRUE(WaitFor([&] { return network_.PipeCount() == 0; }, std::chrono::seconds(20)));
    network_.Stop();
  }

  // One asynchronous request; its answer lands in the list.
  void SendAsync(const std::string& url, const std::string& group = "") {
    HttpRequest request(HttpRequestType::GET, url);
    request.SetGroup(group);
    pool_->SendRequest(std::move(request),
                       [this](HttpConnectionPool::Response response) {
                         std::lock_guard<std::mutex> hold(mutex_);
                         answers_.push_back(Shown(*response));
                       },
                       true);
  }
  static std::string Shown(const HttpServerResponse& response) {
    if (response.GetError() != SE_NO_ERROR) {
      return std::to_string(response.GetError()) + " '" + response.GetErrorText() + "'";
    }
    return std::to_string(response.GetStatusCode()) + " " + response.GetBodyString();
  }
  size_t Answers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.size();
  }
  size_t AnswersOf(const std::string& shown) {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count(answers_.begin(), answers_.end(), shown));
  }
  // A value read on the pool's thread.
  template <typename Read>
  auto OnPoolThread(Read read) {
    std::promise<decltype(read())> result;
    auto future = result.get_future();
    pool_->GetThreadConfig().PostFunction([&] { result.set_value(read()); });
    return future.get();
  }

  ServiceConnectionManager network_{"ServiceConnectionManager", 0};
  std::atomic<int32_t> state_{2};
  std::atomic<bool> shuttingDown_{false};
  std::unique_ptr<HttpConnectionPool> pool_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
};

TEST_F(HttpConnectionPoolTest, AtMostEightRequestsAreInFlightAndTheNinthWaitsItsTurn) {
  HttpResponder responder("hold", kPoolHello);
  for (int i = 0; i < 9; ++i) SendAsync(responder.Url("/" + std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 8; }, std::chrono::seconds(20)));
  EXPECT_FALSE(OnPoolThread([&] { return pool_->HasCapacity(); }));
  EXPECT_EQ(OnPoolThread([&] { return pool_->QueuedCount(); }), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(responder.Held(), 8);
  responder.Release();
  EXPECT_TRUE(WaitFor([&] { return Answers() == 9; }, std::chrono::seconds(20)));
  EXPECT_EQ(AnswersOf("200 hello"), 9u);
  // Kept alive and reused: no more connections than were ever in flight.
  EXPECT_EQ(responder.Accepted(), 8);
  EXPECT_TRUE(OnPoolThread([&] { return pool_->HasCapacity(); }));
}

TEST_F(HttpConnectionPoolTest, ARestartAbortsWhatIsInFlightAndKeepsTheNewestQueued) {
  HttpResponder responder("hold", kPoolHello);
  for (int i = 0; i < 18; ++i) SendAsync(responder.Url("/" + std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 8; }, std::chrono::seconds(20)));
  EXPECT_EQ(OnPoolThread([&] { return pool_->QueuedCount(); }), 10u);
  state_.store(1);
  pool_->SuspendForNetworkRestart();
  const std::string restart = std::to_string(SE_NET_RESTART);
  EXPECT_EQ(AnswersOf(restart + " 'aborted'"), 8u);
  EXPECT_EQ(AnswersOf(restart + " ''"), 8u);
  EXPECT_EQ(OnPoolThread([&] { return pool_->QueuedCount(); }), 2u);
  // A blocking request during the restart.
  EXPECT_EQ(Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/s")))),
            restart + " ''");
  // Back at running, the two start although nothing completes to start them.
  responder.Release();
  state_.store(2);
  pool_->OnNetworkRunning();
  EXPECT_TRUE(WaitFor([&] { return Answers() == 18; }, std::chrono::seconds(20)));
  EXPECT_EQ(AnswersOf("200 hello"), 2u);
}

// The agent's stop: what is in flight against a service that holds every
// request (for two minutes of time-out) and what is queued are answered at
// once, and every later request without reaching the service.
TEST_F(HttpConnectionPoolTest, AStopAnswersWhatIsInFlightQueuedOrSentLaterAtOnce) {
  pool_ = MakePool("120");
  HttpResponder responder("hold", kPoolHello);
  for (int i = 0; i < 10; ++i) SendAsync(responder.Url("/" + std::to_string(i)));
  auto blocking = std::async(std::launch::async, [&] {
    return Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/b"))));
  });
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 9; }, std::chrono::seconds(20)));
  EXPECT_EQ(OnPoolThread([&] { return pool_->QueuedCount(); }), 2u);
  pool_->StopRequests();
  const std::string stop = std::to_string(SE_SHUTTING_DOWN);
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(blocking.get(), stop + " 'aborted'");
  EXPECT_TRUE(WaitFor([&] { return Answers() == 10; }, std::chrono::seconds(20)));
  EXPECT_EQ(AnswersOf(stop + " 'aborted'"), 8u);
  EXPECT_EQ(AnswersOf(stop + " ''"), 2u);
  EXPECT_EQ(Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/c")))),
            stop + " ''");
  SendAsync(responder.Url("/d"));
  EXPECT_TRUE(WaitFor([&] { return Answers() == 11; }, std::chrono::seconds(20)));
  EXPECT_EQ(AnswersOf(stop + " ''"), 3u);
  EXPECT_EQ(responder.Accepted(), 9);
}

// Ending a group (requests signed with credentials that were replaced)
// answers its requests in flight, blocking or not, and its queued ones at
// once, against a service that holds every request for two minutes; the
// other group's requests go on, and so do the group's later ones.
TEST_F(HttpConnectionPoolTest, EndingAGroupAnswersItsRequestsAtOnceAndNoOthers) {
  pool_ = MakePool("120");
  HttpResponder responder("hold", kPoolHello);
  for (int i = 0; i < 5; ++i) SendAsync(responder.Url("/old" + std::to_string(i)), "s3:old");
  for (int i = 0; i < 3; ++i) SendAsync(responder.Url("/kept" + std::to_string(i)), "s3:kept");
  for (int i = 0; i < 2; ++i) SendAsync(responder.Url("/queued" + std::to_string(i)), "s3:old");
  SendAsync(responder.Url("/queued-kept"), "s3:kept");
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 8; }, std::chrono::seconds(20)));
  EXPECT_EQ(OnPoolThread([&] { return pool_->QueuedCount(); }), 3u);
  auto blocking = std::async(std::launch::async, [&] {
    HttpRequest request(HttpRequestType::GET, responder.Url("/blocking"));
    request.SetGroup("s3:old");
    return Shown(*pool_->SendRequest(std::move(request)));
  });
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 9; }, std::chrono::seconds(20)));

  pool_->EndRequests("s3:old", SE_NET_RESTART);
  const std::string ended = std::to_string(SE_NET_RESTART) + " 'aborted'";
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(blocking.get(), ended);
  EXPECT_TRUE(WaitFor([&] { return Answers() == 7; }, std::chrono::seconds(20)));
  EXPECT_EQ(AnswersOf(ended), 7u);
  // The freed room went to the other group's queued request alone (the
  // responder counts every request it ever held).
  EXPECT_TRUE(WaitFor([&] { return responder.Held() == 10; }, std::chrono::seconds(20)));
  EXPECT_EQ(OnPoolThread([&] { return pool_->QueuedCount(); }), 0u);
  EXPECT_EQ(responder.Accepted(), 10);

  SendAsync(responder.Url("/old-later"), "s3:old");
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 11; }, std::chrono::seconds(20)));
  responder.Release();
  EXPECT_TRUE(WaitFor([&] { return Answers() == 12; }, std::chrono::seconds(20)));
  EXPECT_EQ(AnswersOf("200 hello"), 5u);
}

TEST_F(HttpConnectionPoolTest, BlockingRequestsAndShutdown) {
  HttpResponder responder("answer", kPoolHello);
  EXPECT_EQ(Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/a")))),
            "200 hello");
  // The second reuses the first one's connection.
  EXPECT_EQ(Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/b")))),
            "200 hello");
  EXPECT_EQ(responder.Accepted(), 1);
  shuttingDown_.store(true);
  EXPECT_EQ(Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/c")))),
            std::to_string(SE_SHUTTING_DOWN) + " ''");
  // Asynchronous requests during shutdown are answered at once.
  bool answered = false;
  std::promise<void> ran;
  pool_->GetThreadConfig().PostFunction([&] {
    pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/d")),
                       [&](HttpConnectionPool::Response) { answered = true; }, false);
    ran.set_value();
  });
  ran.get_future().wait();
  EXPECT_TRUE(answered);
}

TEST_F(HttpConnectionPoolTest, PlainAndTlsRequestsToOnePortNeverShareAConnection) {
  EXPECT_NE(HttpConnectionPool::ConnectionKey(parsed_url("http://h:8080/"), false),
            HttpConnectionPool::ConnectionKey(parsed_url("https://h:8080/"), false));
  EXPECT_NE(HttpConnectionPool::ConnectionKey(parsed_url("https://h/"), false),
            HttpConnectionPool::ConnectionKey(parsed_url("https://h/"), true));
  HttpResponder responder("answer", kPoolHello);
  EXPECT_EQ(Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, responder.Url("/")))),
            "200 hello");
  const std::string tls = "https://127.0.0.1:" + std::to_string(responder.Port()) + "/secret";
  const std::string shown = Shown(*pool_->SendRequest(HttpRequest(HttpRequestType::GET, tls)));
  EXPECT_NE(shown, "200 hello");
  EXPECT_EQ(responder.Accepted(), 2);
  // The plain connection never carried the https request's path.
  EXPECT_EQ(responder.Requests().find("/secret"), std::string::npos);
}

TEST_F(HttpConnectionPoolTest, DestroyingThePoolAnswersItsQueuedCallers) {
  HttpResponder responder("hold", kPoolHello);
  for (int i = 0; i < 20; ++i) SendAsync(responder.Url("/" + std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 8; }, std::chrono::seconds(20)));
  state_.store(0);
  pool_.reset();
  const std::string restart = std::to_string(SE_NET_RESTART);
  EXPECT_EQ(Answers(), 20u);
  EXPECT_EQ(AnswersOf(restart + " 'aborted'"), 8u);
  // The aborts' completions fail one queued request each; the rest hear
  // that the pool goes.
  EXPECT_EQ(AnswersOf(restart + " ''"), 8u);
  EXPECT_EQ(AnswersOf(std::to_string(SE_SHUTTING_DOWN) + " ''"), 4u);
}

}  // namespace
