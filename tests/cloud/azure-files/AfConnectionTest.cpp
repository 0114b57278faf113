// The Azure Files connection against the double: missing credentials answer
// locally, transient statuses are retried with the doubling pauses (on the
// blocking path ten sends, asynchronously eleven), others are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure-files/requests/AfCreateFileRequest.h"
#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"
#include "logging/LogCategory.h"
#include "support/AzureFilesDouble.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"

namespace {

size_t CountOf(const std::vector<std::string>& requests, const std::string& start) {
  return static_cast<size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const std::string& r) { return r.rfind(start, 0) == 0; }));
}

class AfConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.Share("s");
    double_.MakeFile("f", 3);
    AfTestNetwork::Serve(AfTestNetwork::Credentials(double_.Port()));
    double_.ClearLog();
  }

  AfTestNetwork network_;
  AfDouble double_;
};

TEST_F(AfConnectionTest, NoCredentialsAnswersLocally) {
  LogCapture log(LogCategory::kCore);
  auto connection = std::make_shared<AfConnection>(CloudPath("cloud://af/acct/none", false));
  auto request = std::make_shared<AfGetFilePropertiesRequest>("f", 1);
  connection->Request(request);
  EXPECT_EQ(request->result.error.http_code, 401);
  EXPECT_TRUE(request->result.IsError());
  EXPECT_TRUE(log.Contains("No credentials \"af\" for key \"acct/none\""));
  EXPECT_TRUE(double_.Requests().empty());
}

TEST_F(AfConnectionTest, TransientFailuresAreRetriedOthersAreNot) {
  const struct {
    int status;
    int failures;
    size_t sends;
    int finalStatus;
  } cases[] = {
      // The service's own refusal goes back after three sends; a connection
      // dropped unanswered (status 0) is retried to the last attempt.
      {503, 100, 3, 503}, {0, 100, 10, 0}, {500, 2, 3, 200}, {408, 1, 2, 200}, {423, 1, 2, 200},
      {429, 1, 2, 200},   {0, 1, 2, 200},  {404, 5, 1, 404}, {403, 5, 1, 403},
  };
  for (const auto& c : cases) {
    double_.Fail("HEAD", "/acct/s/f", 1, c.status, c.failures);
    network_.ClearPauses();
    auto request = std::make_shared<AfGetFilePropertiesRequest>("f", 1);
    network_.Connect()->Request(request);
    const std::vector<std::string> sent = double_.Requests();
    EXPECT_EQ(CountOf(sent, "HEAD /acct/s/f"), c.sends) << c.status;
    EXPECT_EQ(network_.Pauses().size(), c.sends - 1) << c.status;
    EXPECT_EQ(request->result.error.http_code, c.finalStatus) << c.status;
    if (c.status == 0 && c.failures == 100) {
      EXPECT_EQ(network_.Pauses(),
                (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000, 16000}));
    }
    // The next case starts from an unscripted double.
    double_.Control("clearfailures");
    double_.ClearLog();
  }
}

// Asynchronously a dropped connection is tried once more than a blocking
// request tries it, and the service's own refusal three times as well.
TEST_F(AfConnectionTest, AsynchronousRequestsTryOnceMore) {
  for (const int status : {0, 500}) {
    SCOPED_TRACE(status);
    double_.Fail("HEAD", "/acct/s/f", 1, status, 100);
    auto connection = network_.Connect();
    auto future = connection->RequestAsync(std::make_shared<AfGetFilePropertiesRequest>("f", 1));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get()->result.error.http_code, status);
    EXPECT_EQ(CountOf(double_.Requests(), "HEAD /acct/s/f"), status == 0 ? 11u : 3u);
    double_.Control("clearfailures");
    double_.ClearLog();
  }
}

TEST_F(AfConnectionTest, AShutdownIsNotRetried) {
  network_.SetShuttingDown(true);
  auto request = std::make_shared<AfGetFilePropertiesRequest>("f", 1);
  network_.Connect()->Request(request);
  EXPECT_EQ(request->result.error.sync_error, SE_SHUTTING_DOWN);
  auto future =
      network_.Connect()->RequestAsync(std::make_shared<AfGetFilePropertiesRequest>("f", 1));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get()->result.error.sync_error, SE_SHUTTING_DOWN);
  network_.SetShuttingDown(false);
  EXPECT_EQ(network_.Pauses(), std::vector<int64_t>{});
  EXPECT_TRUE(double_.Requests().empty());
}

// While the pool's in-flight limit is taken by held requests elsewhere, an
// asynchronous request waits outside the pool's queue and is sent once
// when room comes; its caller has long dropped the connection by then, which
// the pending request keeps.
TEST_F(AfConnectionTest, APoolWithoutRoomSendsLaterAndOnceOnTheConnectionItKeeps) {
  HttpResponder held("hold", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::atomic<int> answered{0};
  auto onPoolThread = [&](auto read) {
    std::promise<decltype(read())> result;
    auto value = result.get_future();
    network_.Pool()->GetThreadConfig().PostFunction([&] { result.set_value(read()); });
    return value.get();
  };
  for (int i = 0; i < 8; ++i) {
    network_.Pool()->SendRequest(
        HttpRequest(HttpRequestType::GET, held.Url("/" + std::to_string(i))),
        [&](HttpConnectionPool::Response) { ++answered; }, true);
  }
  ASSERT_TRUE(WaitFor([&] { return held.Held() == 8; }, std::chrono::seconds(20)));
  ASSERT_FALSE(onPoolThread([&] { return network_.Pool()->HasCapacity(); }));

  auto future =
      network_.Connect()->RequestAsync(std::make_shared<AfGetFilePropertiesRequest>("f", 1));
  // Not sent, and not queued in the pool either.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(onPoolThread([&] { return network_.Pool()->QueuedCount(); }), 0u);
  EXPECT_TRUE(double_.Requests().empty());

  held.Release();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(future.get()->result.IsError());
  EXPECT_EQ(double_.Requests(), std::vector<std::string>{"HEAD /acct/s/f"});
  EXPECT_TRUE(WaitFor([&] { return answered == 8; }));
}

TEST_F(AfConnectionTest, EveryAttemptIsSignedAfresh) {
  // A retried create carries its headers and a valid signature each time:
  // the double checks both.
  double_.Fail("PUT", "/acct/s/new", 1, 503, 2);
  auto request = std::make_shared<AfCreateFileRequest>("new", 1, 5, -1, -1);
  network_.Connect()->Request(request);
  EXPECT_FALSE(request->result.IsError()) << request->result.error.Format(false);
  EXPECT_EQ(CountOf(double_.Requests(), "PUT /acct/s/new"), 3u);
  EXPECT_EQ(double_.FileText("new"), std::string(5, '\0'));
}

}  // namespace
