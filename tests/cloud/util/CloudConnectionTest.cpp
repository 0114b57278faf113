// CloudConnection against the HTTP client pool and the python responder,
// its pauses recorded instead of slept.
#include "cloud/util/CloudConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/od/ODConnectionTraits.h"
#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/util/CloudResponse.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/ServiceConnectionManager.h"
#include "posix/MainLoop.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"

namespace {

std::string Reply(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n";
}

// A request root of one provider: sends GET url, keeps what it saw.
template <typename Credentials>
class TestRequest {
 public:
  explicit TestRequest(std::string url) : url_(std::move(url)) {}
  virtual ~TestRequest() = default;
  virtual HttpRequest MakeHttpRequest(const Credentials& credentials) {
    ++made;
    seen.push_back(Secret(credentials));
    return HttpRequest(HttpRequestType::GET, url_);
  }
  virtual bool ProcessResponse(const HttpServerResponse& response) {
    ++processed;
    result = std::make_shared<CloudResponse>(response);
    status = response.GetStatusCode();
    return true;
  }
  virtual void Reset() { ++resets; }

  static std::string Secret(const S3Credentials& c) { return c.token.Text(); }
  template <typename Other>
  static std::string Secret(const Other&) {
    return std::string();
  }

  int made = 0;
  int processed = 0;
  int resets = 0;
  int32_t status = -1;
  std::vector<std::string> seen;
  std::shared_ptr<CloudResponse> result;

 private:
  std::string url_;
};

S3Credentials ValidS3(int port) {
  S3Credentials s3;
  s3.bucket = "bkt";
  s3.region = "r";
  s3.endpoint = "127.0.0.1:" + std::to_string(port);
  s3.proto = "http";
  s3.auth_type = S3Credentials::kAuthAccessKey;
  s3.access_id = Secrets::String(std::string("id"));
  s3.access_secret = Secrets::String(std::string("secret"));
  return s3;
}

AzCredentials ValidAz(const std::string& endpoint) {
  AzCredentials az;
  az.account = "acct";
  az.container = "box";
  az.endpoint = endpoint;
  az.proto = "http";
  az.auth_type = AzCredentials::kAuthAccountKey;
  az.key = Secrets::String(std::string("key"));
  return az;
}

GSCredentials ValidGs(int port) {
  GSCredentials gs;
  gs.bucket = "gb";
  gs.project = "p";
  gs.endpoint = "127.0.0.1:" + std::to_string(port);
  gs.proto = "http";
  gs.auth_type = GSCredentials::kAuthHmacKey;
  gs.access_id = Secrets::String(std::string("id"));
  gs.access_secret = Secrets::String(std::string("secret"));
  return gs;
}

AfCredentials ValidAf(int port) {
  AfCredentials af;
  af.account = "acct";
  af.container = "share";
  af.endpoint = "127.0.0.1:" + std::to_string(port);
  af.proto = "http";
  af.auth_type = AfCredentials::kAuthAccountKey;
  af.key = Secrets::String(std::string("key"));
  return af;
}

ODCredentials ValidOd(int port) {
  ODCredentials od;
  od.tenant_id = "t";
  od.root_name = "s";
  od.drive_name = "d";
  od.endpoint = "127.0.0.1:" + std::to_string(port) + "/v1.0";
  od.proto = "http";
  od.auth_type = ODCredentials::kAuthSecret;
  od.access_token = Secrets::String(std::string("token"));
  od.expiration = std::numeric_limits<int64_t>::max();
  od.site_id = "site-id";
  od.drive_id = "drive-id";
  od.ids_expiration = std::numeric_limits<int64_t>::max();
  return od;
}

class CloudConnectionTest : public testing::Test {
 protected:
  CloudConnectionTest() {
    network_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return network_.IsLoopRunning(); }));
    HttpConnectionPool::Environment environment;
    environment.networkState = [] { return 2; };
    environment.shuttingDown = [] { return false; };
    environment.networkPoolCount = [] { return size_t{1}; };
    environment.networkPool = [this](size_t) { return &network_; };
    pool_ = std::make_unique<HttpConnectionPool>(context_, std::move(environment));
    previous_ = HttpConnectionPool::SetCurrent(pool_.get());
    CloudConnectionDetail::PauseHook() = [this](int64_t ms) {
      std::lock_guard<std::mutex> hold(mutex_);
      pauses_.push_back(ms);
      return int64_t{0};
    };
    CoreClock::wallTime = 1000000;
  }
  ~CloudConnectionTest() override {
    CloudConnectionDetail::PauseHook() = nullptr;
    HttpConnectionPool::SetCurrent(previous_);
    pool_.reset();
    EXPECT_TRUE(WaitFor([&] { return network_.PipeCount() == 0; }, std::chrono::seconds(20)));
    network_.Stop();
    CloudStorage& store = CloudStorage::Instance();
    store.GetStorage<S3Credentials>()->Clear();
    store.GetStorage<AzCredentials>()->Clear();
    store.GetStorage<GSCredentials>()->Clear();
    store.GetStorage<ODCredentials>()->Clear();
  }
  std::vector<int64_t> Pauses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pauses_;
  }
  static int Sends(const HttpResponder& responder) {
    const std::string recorded = responder.Requests();
    int count = 0;
    for (size_t at = recorded.find("=== connection"); at != std::string::npos;
         at = recorded.find("=== connection", at + 1)) {
      ++count;
    }
    return count;
  }

  ServiceConnectionManager network_{"ServiceConnectionManager", 0};
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  std::unique_ptr<HttpConnectionPool> pool_;
  HttpConnectionPool* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<int64_t> pauses_;
};

const std::vector<int64_t> kBlockingPauses = {1000,  2000,  4000,  8000, 16000,
                                              16000, 16000, 16000, 16000};

// A service that never answers (each connection closed once the request is
// read) is retried to the end: ten sends, nine pauses, none after the last.
TEST_F(CloudConnectionTest, UnansweredRequestsUseEveryAttemptWithoutAPauseAfterTheLast) {
  HttpResponder responder("close", "");
  auto s3 = std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(
      ValidS3(responder.Port()));
  auto request = s3->Request(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o")));
  EXPECT_EQ(request->made, 10);
  EXPECT_EQ(Sends(responder), 10);
  EXPECT_EQ(request->resets, 9);
  EXPECT_EQ(request->status, 0);
  EXPECT_NE(request->result->error.sync_error, SE_NO_ERROR);
  EXPECT_EQ(Pauses(), kBlockingPauses);
}

// A request that reads every page in one go (each answer asks for the next
// at once) at the page numbers it is given: a page already asked for in
// the exchange ends it, and so do answers beyond what one request may read
// together; either ends the request failed, once, without a retry.
TEST_F(CloudConnectionTest, EveryPageOfOneRequestPassesItsBound) {
  class PagingRequest : public TestRequest<S3Credentials> {
   public:
    PagingRequest(std::string url, int cycle)
        : TestRequest(url), url_(std::move(url)), cycle_(cycle) {}
    HttpRequest MakeHttpRequest(const S3Credentials&) override {
      const int page = cycle_ != 0 ? made % cycle_ : made;
      ++made;
      return HttpRequest(HttpRequestType::GET, url_ + "?marker=" + std::to_string(page));
    }
    bool ProcessResponse(const HttpServerResponse& response) override {
      ++processed;
      result = std::make_shared<CloudResponse>(response);
      return result->IsError();
    }

   private:
    std::string url_;
    int cycle_;
  };
  struct Case {
    const char* name;
    int cycle;           // the page numbers' cycle, 0: always new
    size_t answerBytes;  // each answer's body
    int sent;            // the requests sent before it ends
  };
  const size_t mebibyte = 1048576;
  for (const Case& c : {Case{"alternating", 2, 10, 2}, Case{"a cycle of three", 3, 10, 3},
                        // 64 MiB of answers, and the page that passes it.
                        Case{"ever new pages of a MiB", 0, mebibyte, 65}}) {
    SCOPED_TRACE(c.name);
    HttpResponder responder("answer",
                            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.answerBytes) +
                                "\r\n\r\n" + std::string(c.answerBytes, 'x'));
    auto s3 =
        std::make_shared<CloudConnection<PagingRequest, S3Credentials>>(ValidS3(responder.Port()));
    auto request = s3->Request(std::make_shared<PagingRequest>(responder.Url("/o"), c.cycle));
    EXPECT_EQ(Sends(responder), c.sent);
    ASSERT_NE(request->result, nullptr);
    EXPECT_TRUE(request->result->IsError());
    EXPECT_NE(request->result->error.GetMessage().find("The listing ended"), std::string::npos)
        << request->result->error.GetMessage();
    EXPECT_EQ(request->resets, 0);
  }
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(CloudConnectionTest, AsynchronousRetriesSendOnceMore) {
  HttpResponder responder("close", "");
  auto s3 = std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(
      ValidS3(responder.Port()));
  auto future = s3->RequestAsync(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o")));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto request = future.get();
  EXPECT_EQ(request->made, 11);
  EXPECT_EQ(request->processed, 1) << "only the final answer is processed";
  std::vector<int64_t> expected = kBlockingPauses;
  expected.push_back(16000);
  EXPECT_EQ(Pauses(), expected);
}

// A refusal the service answers itself, of every status worth retrying, goes
// back to the caller after kRefusedTries attempts, blocking or asynchronous:
// one object a service keeps refusing holds its caller for seconds, and the
// caller retries it on a back-off of its own. The statuses are those of the
// shared retry decision.
TEST_F(CloudConnectionTest, TheServicesOwnRefusalGoesBackAfterAFewAttempts) {
  ASSERT_EQ(CloudConnectionDetail::kRefusedTries, 3);
  const std::vector<int64_t> pauses = {1000, 2000};
  for (const int status : {500, 502, 503, 408, 423, 429, 400}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(CloudConnectionTraits<S3Credentials>::ShouldRetry(status, SE_NO_ERROR, false));
    HttpResponder responder("answer", Reply(status));
    auto s3 = std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(
        ValidS3(responder.Port()));
    auto request = s3->Request(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o")));
    EXPECT_EQ(request->made, 3);
    EXPECT_EQ(request->status, status);
    EXPECT_EQ(Pauses(), pauses);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      pauses_.clear();
    }
    auto future =
        s3->RequestAsync(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o")));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto asynchronous = future.get();
    EXPECT_EQ(asynchronous->made, 3);
    EXPECT_EQ(asynchronous->status, status);
    EXPECT_EQ(Pauses(), pauses);
    EXPECT_EQ(Sends(responder), 6);
    std::lock_guard<std::mutex> hold(mutex_);
    pauses_.clear();
  }
}

// The service failing for a folder as a whole is told from one object it
// refuses by the number of different paths it refused with no other answer
// between them: the answer that ends an outage lets the folders' failed
// downloads go at once (true), while one refused object, whatever it is
// written under and however often it is refused, never does, and neither
// do refusals the service's answers to other requests keep apart. The
// record is per storage key.
TEST_F(CloudConnectionTest, TheAnswerAfterAnOutageEndsItAndOneRefusedObjectMakesNone) {
  ASSERT_EQ(CloudConnectionDetail::kOutagePaths, 3u);
  struct Case {
    const char* what;
    // "-path": a refusal of path; "+": another answer; "k2+": an answer of
    // another key.
    std::vector<std::string> events;
    // What each answer tells, in order.
    std::vector<bool> ends;
  };
  const Case cases[] = {
      {"an outage", {"-a", "-b", "-c", "+", "+"}, {true, false}},
      {"a longer outage", {"-a", "-a", "-b", "-c", "-d", "-e", "+"}, {true}},
      {"one object refused", {"-a", "-a", "-a", "-a", "-a", "-a", "+"}, {false}},
      {"one object under its names", {"-a", "-a.tmp", "-a", "-a.tmp", "+"}, {false}},
      {"one object among answers", {"-a", "+", "-a", "+", "-a", "+"}, {false, false, false}},
      {"objects the answers keep apart", {"-a", "-b", "+", "-c", "-d", "+"}, {false, false}},
      {"an outage of another key", {"-a", "-b", "-c", "k2+", "+"}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudConnectionDetail::ServiceAnswers answers;
    std::vector<bool> ends;
    for (const std::string& event : c.events) {
      if (event[0] == '-') {
        answers.Refused("k1", event.substr(1));
      } else {
        ends.push_back(answers.Answered(event == "+" ? "k1" : "k2"));
      }
    }
    EXPECT_EQ(ends, c.ends);
  }

  // Every attempt of a connection, blocking or asynchronous, tells the
  // agent's record: three objects refused make an outage of the bucket,
  // during which refusals keep their tries and which another answer ends,
  // and one refused object between answers makes none.
  HttpResponder refusing("answer", Reply(503));
  HttpResponder answering("answer", Reply(404));
  using S3 = CloudConnection<TestRequest<S3Credentials>, S3Credentials>;
  auto refused = std::make_shared<S3>(ValidS3(refusing.Port()));
  auto answered = std::make_shared<S3>(ValidS3(answering.Port()));
  const std::string key = refused->GetCredentials().GetKey();
  CloudConnectionDetail::ServiceAnswers& record = CloudConnectionDetail::Answers();
  record.Answered(key);
  refused->Request(std::make_shared<TestRequest<S3Credentials>>(refusing.Url("/bkt/a")));
  refused->Request(std::make_shared<TestRequest<S3Credentials>>(refusing.Url("/bkt/b")));
  auto future =
      refused->RequestAsync(std::make_shared<TestRequest<S3Credentials>>(refusing.Url("/bkt/c")));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get()->status, 503);
  // Meanwhile a refusal keeps every attempt, as an unanswered one does.
  EXPECT_TRUE(record.InOutage(key));
  EXPECT_EQ(
      refused->Request(std::make_shared<TestRequest<S3Credentials>>(refusing.Url("/bkt/d")))->made,
      10);
  EXPECT_TRUE(record.Answered(key)) << "the connection recorded no outage";
  EXPECT_FALSE(record.InOutage(key));
  for (int round = 0; round < 3; ++round) {
    refused->Request(std::make_shared<TestRequest<S3Credentials>>(refusing.Url("/bkt/lone")));
    answered->Request(std::make_shared<TestRequest<S3Credentials>>(answering.Url("/bkt/other")));
  }
  refused->Request(std::make_shared<TestRequest<S3Credentials>>(refusing.Url("/bkt/lone")));
  EXPECT_FALSE(record.Answered(key));
}

TEST_F(CloudConnectionTest, WhichAnswersAreRetriedPerProvider) {
  struct Case {
    const char* provider;
    int status;
    int32_t tries;
    int sends;
  };
  // The last rows: the service's own refusal goes back after three sends on
  // each provider.
  const Case cases[] = {
      {"s3", 404, 10, 1}, {"s3", 400, 2, 2},  {"od", 400, 2, 2},  {"az", 400, 2, 1},
      {"gs", 400, 2, 1},  {"s3", 200, 10, 1}, {"s3", 500, 7, 3},  {"az", 429, 2, 2},
      {"az", 503, 10, 3}, {"gs", 500, 10, 3}, {"od", 502, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
    HttpResponder responder("answer", Reply(c.status));
    const std::string url = responder.Url("/o");
    int made = 0;
    if (std::string(c.provider) == "s3") {
      auto connection =
          std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(
              ValidS3(responder.Port()));
      connection->tries = c.tries;
      made = connection->Request(std::make_shared<TestRequest<S3Credentials>>(url))->made;
    } else if (std::string(c.provider) == "od") {
      auto connection =
          std::make_shared<CloudConnection<TestRequest<ODCredentials>, ODCredentials>>(
              ValidOd(responder.Port()));
      connection->tries = c.tries;
      made = connection->Request(std::make_shared<TestRequest<ODCredentials>>(url))->made;
    } else if (std::string(c.provider) == "az") {
      auto connection =
          std::make_shared<CloudConnection<TestRequest<AzCredentials>, AzCredentials>>(
              ValidAz("127.0.0.1:" + std::to_string(responder.Port())));
      connection->tries = c.tries;
      made = connection->Request(std::make_shared<TestRequest<AzCredentials>>(url))->made;
    } else {
      auto connection =
          std::make_shared<CloudConnection<TestRequest<GSCredentials>, GSCredentials>>(
              ValidGs(responder.Port()));
      connection->tries = c.tries;
      made = connection->Request(std::make_shared<TestRequest<GSCredentials>>(url))->made;
    }
    EXPECT_EQ(made, c.sends);
    EXPECT_EQ(Sends(responder), c.sends);
  }
  // The transport codes that end at once, and a renewal's 400 on OneDrive.
  EXPECT_FALSE(CloudConnectionTraits<S3Credentials>::ShouldRetry(0, SE_OBJECT_NOT_FOUND, false));
  EXPECT_FALSE(CloudConnectionTraits<S3Credentials>::ShouldRetry(0, SE_SHUTTING_DOWN, false));
  EXPECT_TRUE(CloudConnectionTraits<GSCredentials>::ShouldRetry(0, SE_NET_TIMEOUT, false));
  EXPECT_FALSE(CloudConnectionTraits<ODCredentials>::ShouldRetry(400, SE_NO_ERROR, true));
  EXPECT_TRUE(CloudConnectionTraits<ODCredentials>::ShouldRetry(400, SE_NO_ERROR, false));
}

TEST_F(CloudConnectionTest, LocalAnswersSendNothing) {
  HttpResponder responder("answer", Reply(200));
  const std::string url = responder.Url("/o");
  using S3Connection = CloudConnection<TestRequest<S3Credentials>, S3Credentials>;
  {
    auto connection = std::make_shared<S3Connection>(ValidS3(responder.Port()));
    connection->tries = 0;
    auto request = connection->Request(std::make_shared<TestRequest<S3Credentials>>(url));
    EXPECT_EQ(request->processed, 0);
  }
  {
    LogCapture log(LogCategory::kCore);
    auto connection = std::make_shared<S3Connection>(CloudPath("cloud://s3/r/none/k", false));
    auto request = connection->Request(std::make_shared<TestRequest<S3Credentials>>(url));
    EXPECT_EQ(request->status, 401);
    EXPECT_EQ(request->result->error.message, "Invalid credentials");
    EXPECT_TRUE(log.Contains("No credentials \"s3\" for key \"none\""));
  }
  {
    // Instance-role keys that never come.
    S3Credentials role = ValidS3(responder.Port());
    role.auth_type = S3Credentials::kAuthInstanceRole;
    auto connection = std::make_shared<S3Connection>(role);
    auto request = connection->Request(std::make_shared<TestRequest<S3Credentials>>(url));
    EXPECT_EQ(request->status, 403);
    EXPECT_EQ(request->result->error.message, "Credentials not resolved");
    EXPECT_EQ(Pauses(), kBlockingPauses);
    SetShuttingDown(true);
    request = connection->Request(std::make_shared<TestRequest<S3Credentials>>(url));
    SetShuttingDown(false);
    EXPECT_EQ(request->result->error.sync_error, SE_SHUTTING_DOWN);
  }
  {
    // A SAS token over plain http goes only to a loopback host.
    using AzConnection = CloudConnection<TestRequest<AzCredentials>, AzCredentials>;
    AzCredentials sas = ValidAz("192.0.2.7:80");
    sas.auth_type = AzCredentials::kAuthSasToken;
    sas.sas_token = Secrets::String(std::string("?sv=1&sig=x"));
    LogCapture log;
    auto connection = std::make_shared<AzConnection>(sas);
    auto request = connection->Request(std::make_shared<TestRequest<AzCredentials>>(url));
    EXPECT_EQ(request->status, 401);
    EXPECT_EQ(request->made, 0);
    EXPECT_TRUE(log.Contains("192.0.2.7:80"));
    auto future = connection->RequestAsync(std::make_shared<TestRequest<AzCredentials>>(url));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get()->made, 0);
    sas.endpoint = "127.0.0.1:" + std::to_string(responder.Port());
    auto loopback = std::make_shared<AzConnection>(sas);
    EXPECT_EQ(loopback->Request(std::make_shared<TestRequest<AzCredentials>>(url))->status, 200);
  }
  EXPECT_EQ(Sends(responder), 1);
}

// A folder's request waiting out its back-off takes new stored credentials
// at once, and a stop ends it without waiting for the rest: the pauses here
// are a minute each unless cut short.
TEST_F(CloudConnectionTest, NewCredentialsAndAStopCutTheBackOffShort) {
  HttpResponder responder("answer", Reply(503));
  CloudConnectionDetail::PauseHook() = [](int64_t) { return int64_t{60000}; };
  auto& storage = *CloudStorage::Instance().GetStorage<S3Credentials>();
  S3Credentials old = ValidS3(responder.Port());
  old.token = Secrets::String(std::string("old"));
  storage.Set(old, true);
  using S3Connection = CloudConnection<TestRequest<S3Credentials>, S3Credentials>;
  auto connection = std::make_shared<S3Connection>(CloudPath("cloud://s3/r/bkt/k", false));
  auto request = std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o"));
  auto done = std::async(std::launch::async, [&] { return connection->Request(request); });
  ASSERT_TRUE(WaitFor([&] { return Sends(responder) >= 1; }, std::chrono::seconds(20)));
  S3Credentials renewed = old;
  renewed.token = Secrets::String(std::string("new"));
  storage.Set(renewed, true);
  EXPECT_TRUE(WaitFor([&] { return Sends(responder) >= 2; }, std::chrono::seconds(20)))
      << "the back-off outlived the credentials it was for";
  SetShuttingDown(true);
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  SetShuttingDown(false);
  ASSERT_TRUE(ended) << "a stop waited for the back-off";
  done.get();
  EXPECT_EQ(request->seen.front(), "old");
  EXPECT_EQ(request->seen.at(1), "new");
  EXPECT_EQ(request->made, 2);
  EXPECT_EQ(request->result->error.sync_error, SE_SHUTTING_DOWN);
}

// An asynchronous request backing off (a minute, here) ends at a stop,
// without another attempt.
TEST_F(CloudConnectionTest, AStopEndsAnAsynchronousBackOff) {
  HttpResponder responder("answer", Reply(503));
  CloudConnectionDetail::PauseHook() = [](int64_t) { return int64_t{60000}; };
  auto s3 = std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(
      ValidS3(responder.Port()));
  auto future = s3->RequestAsync(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o")));
  ASSERT_TRUE(WaitFor([&] { return Sends(responder) >= 1; }, std::chrono::seconds(20)));
  SetShuttingDown(true);
  const bool ended = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  SetShuttingDown(false);
  ASSERT_TRUE(ended) << "a stop waited for the back-off";
  const auto request = future.get();
  EXPECT_EQ(request->made, 1);
  EXPECT_EQ(request->processed, 1);
  EXPECT_EQ(request->result->error.sync_error, SE_SHUTTING_DOWN);
  EXPECT_EQ(Sends(responder), 1);
}

// An upload's parts go out through one connection from several threads at
// once: new stored credentials reach the next attempts, blocking and
// asynchronous, while the credentials a request is signing with stay as
// they were under it (a change under it made a wrong signature, 403).
TEST_F(CloudConnectionTest, NewCredentialsNeverChangeUnderARequestSigningOnAnotherThread) {
  HttpResponder responder("answer", Reply(200));
  auto& storage = *CloudStorage::Instance().GetStorage<S3Credentials>();
  S3Credentials old = ValidS3(responder.Port());
  old.token = Secrets::String(std::string("old"));
  storage.Set(old, true);

  // Holds its signing until released, and tells what its credentials held
  // when it began and when it ended.
  class SigningRequest : public TestRequest<S3Credentials> {
   public:
    using TestRequest::TestRequest;
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override {
      const std::string began = credentials.token.Text();
      entered.set_value();
      release.wait();
      signedWith = began + " " + credentials.token.Text();
      return TestRequest::MakeHttpRequest(credentials);
    }
    std::promise<void> entered;
    std::shared_future<void> release;
    std::string signedWith;
  };
  using S3Connection = CloudConnection<TestRequest<S3Credentials>, S3Credentials>;
  auto connection = std::make_shared<S3Connection>(CloudPath("cloud://s3/r/bkt/k", false));
  auto signing = std::make_shared<SigningRequest>(responder.Url("/part1"));
  std::promise<void> release;
  signing->release = release.get_future().share();
  std::future<void> entered = signing->entered.get_future();
  auto first = std::async(std::launch::async, [&] {
    return connection->Request(std::shared_ptr<TestRequest<S3Credentials>>(signing));
  });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  S3Credentials renewed = old;
  renewed.token = Secrets::String(std::string("new"));
  storage.Set(renewed, true);
  auto async =
      connection->RequestAsync(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/a")));
  ASSERT_EQ(async.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(async.get()->seen, std::vector<std::string>{"new"});
  auto second = std::async(std::launch::async, [&] {
    return connection->Request(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/b")));
  });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.get()->seen, std::vector<std::string>{"new"});

  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get()->status, 200);
  EXPECT_EQ(signing->signedWith, "old old");
  EXPECT_EQ(Sends(responder), 3);
}

// The action's credentials stay in the store while its connection lives.
TEST_F(CloudConnectionTest, ActionCredentialsAreTemporary) {
  auto& storage = *CloudStorage::Instance().GetStorage<S3Credentials>();
  {
    auto connection =
        std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(ValidS3(1));
    ASSERT_TRUE(storage.FindEntry("bkt").has_value());
    EXPECT_FALSE(storage.FindEntry("bkt")->persistent);
  }
  EXPECT_FALSE(storage.FindEntry("bkt").has_value());
}

// Expired instance-role keys: each asynchronous attempt signs with the
// store's renewed copy, the connection's own copy untouched.
TEST_F(CloudConnectionTest, AsynchronousAttemptsUseRenewedCredentials) {
  HttpResponder responder("answer", Reply(200));
  S3Credentials role = ValidS3(responder.Port());
  role.auth_type = S3Credentials::kAuthInstanceRole;
  auto connection =
      std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(role);
  CloudStorage::Instance().GetStorage<S3Credentials>()->ForEach([](S3Credentials& stored) {
    stored.token = Secrets::String(std::string("renewed-token"));
    stored.expiration = CachedWallClockSeconds() + 3600;
  });
  auto future =
      connection->RequestAsync(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/o")));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto request = future.get();
  EXPECT_EQ(request->seen, std::vector<std::string>{"renewed-token"});
  EXPECT_TRUE(connection->GetCredentials().token.empty());
}

TEST_F(CloudConnectionTest, ManyAsynchronousRequests) {
  HttpResponder responder("answer", Reply(200));
  auto connection = std::make_shared<CloudConnection<TestRequest<GSCredentials>, GSCredentials>>(
      ValidGs(responder.Port()));
  std::vector<std::future<std::shared_ptr<TestRequest<GSCredentials>>>> futures;
  for (int i = 0; i < 200; ++i) {
    futures.push_back(connection->RequestAsync(
        std::make_shared<TestRequest<GSCredentials>>(responder.Url("/" + std::to_string(i)))));
  }
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get()->status, 200);
  }
  EXPECT_EQ(Sends(responder), 200);
}

// One provider's connection: a blocking request of one attempt to url of a
// service on port.
struct ProviderRequest {
  const char* provider;
  std::function<void(int port, const std::string& url)> send;
};

template <typename Credentials>
ProviderRequest RequestOf(const char* provider, Credentials (*valid)(int)) {
  return {
      provider, [valid](int port, const std::string& url) {
        auto connection =
            std::make_shared<CloudConnection<TestRequest<Credentials>, Credentials>>(valid(port));
        connection->tries = 1;
        connection->Request(std::make_shared<TestRequest<Credentials>>(url));
      }};
}

// A thread that holds the core lock (a disk job writing into a folder of a
// service) sends a request to a service that accepts and then holds its
// answer back: no answer at all, a head that never ends, or a byte every
// 0.2 s. For every provider, another thread (the core thread's next pass)
// gets the lock while the request still waits, and the holder has the lock
// again at its end. Before, the lock stayed held for the request's time-out
// and back-offs, and the core thread with it.
TEST_F(CloudConnectionTest, AServiceHoldingItsAnswerNeverHoldsTheCoreLock) {
  const ProviderRequest providers[] = {
      RequestOf<S3Credentials>("s3", ValidS3),
      RequestOf<AzCredentials>(
          "azure", [](int port) { return ValidAz("127.0.0.1:" + std::to_string(port)); }),
      RequestOf<AfCredentials>("af", ValidAf),
      RequestOf<GSCredentials>("gs", ValidGs),
      RequestOf<ODCredentials>("od", ValidOd),
  };
  const char* const shapes[] = {"silent", "stall", "trickle"};
  // The time-out ends each request; the body outlasts it at 0.2 s a byte.
  ASSERT_TRUE(context_->settings->SetValueFromText(TransferSettings::kNetHttpTimeout, "2"));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x');
  for (const ProviderRequest& provider : providers) {
    for (const char* shape : shapes) {
      SCOPED_TRACE(std::string(provider.provider) + " " + shape);
      HttpResponder service(shape, answer);
      const int port = service.Port();
      const std::string url = service.Url("/o");
      std::atomic<bool> ended{false};
      std::atomic<bool> heldAgain{false};
      auto holder = std::async(std::launch::async, [&] {
        ScopedCoreLock lock;
        provider.send(port, url);
        heldAgain = CoreLock::IsHeld();
        ended = true;
      });
      ASSERT_TRUE(WaitFor([&] { return service.Accepted() >= 1 || ended; }));
      // Taken as soon as the holder lets go: before the request ends when
      // the wait lets the lock go, only at its end when it does not.
      bool takenWhileWaiting = false;
      {
        ScopedCoreLock taken;
        takenWhileWaiting = !ended;
      }
      holder.get();
      EXPECT_TRUE(takenWhileWaiting) << "the core lock was held for the whole request";
      EXPECT_TRUE(heldAgain);
      EXPECT_EQ(Sends(service), 1);
    }
  }
}

// On the core thread: the line, one-second pauses, the blocking mark cleared
// on every return; a nested blocking request stops the agent.
TEST_F(CloudConnectionTest, OnTheCoreThread) {
  HttpResponder responder("answer", Reply(500));
  RunningMessageThread core;
  LogCapture log(LogCategory::kNetwork);
  auto connection = std::make_shared<CloudConnection<TestRequest<S3Credentials>, S3Credentials>>(
      ValidS3(responder.Port()));
  connection->tries = 3;
  std::shared_ptr<TestRequest<S3Credentials>> request;
  ASSERT_TRUE(core.RunAndWait([&] {
    request = connection->Request(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/")));
    connection->tries = 0;
    connection->Request(std::make_shared<TestRequest<S3Credentials>>(responder.Url("/")));
  }));
  EXPECT_EQ(request->made, 3);
  EXPECT_EQ(Pauses(), (std::vector<int64_t>{1000, 1000}));
  EXPECT_EQ(log.CountContaining("]: request from mt"), 2u);
  EXPECT_FALSE(SyncMessageThread::Instance().SetInBlockingCall(false)) << "cleared";
}

TEST_F(CloudConnectionTest, NestedBlockingRequestOnTheCoreThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RunningMessageThread core;
        core.RunAndWait([] {
          SyncMessageThread::Instance().SetInBlockingCall(true);
          CloudConnectionDetail::BlockingMark nested(true);
        });
      },
      "");
}

}  // namespace

namespace {

// A request's URL (host and path) as each provider forms it for an object
// of the folder, and the folder's file it names: none (null) when it is not
// in the folder, "" when it names the folder's place but no file of it.
struct RequestPathRow {
  const char* folder;
  const char* host;
  const char* urlPath;
  const char* file;
};

constexpr RequestPathRow kRequestPathRows[] = {
    // Path style, and the bucket a host name.
    {"cloud://s3/us-east-1/bucket/docs", "127.0.0.1", "/bucket/docs/sub/a%20b%2Bc.txt",
     "sub/a b+c.txt"},
    {"cloud://s3/us-east-1/bucket/docs", "bucket.s3.us-east-1.amazonaws.com", "/docs/a.txt",
     "a.txt"},
    // A folder at the bucket's root, and a folder below two levels.
    {"cloud://s3/us-east-1/bucket", "127.0.0.1", "/bucket/a.txt", "a.txt"},
    {"cloud://s3/us-east-1/bucket/docs/deep", "127.0.0.1", "/bucket/docs/deep/x/y.bin", "x/y.bin"},
    {"cloud://gs/project/bucket/docs", "storage.googleapis.com", "/bucket/docs/a.txt", "a.txt"},
    {"cloud://azure/account/container/docs", "account.blob.core.windows.net",
     "/container/docs/dir/a.txt", "dir/a.txt"},
    // An emulator's path holds the account first.
    {"cloud://azure/account/container/docs", "127.0.0.1", "/account/container/docs/dir/a.txt",
     "dir/a.txt"},
    {"cloud://af/account/share/docs", "account.file.core.windows.net", "/share/docs/dir/a.txt",
     "dir/a.txt"},
    // A drive item by its path, with an action and without.
    {"cloud://od/tenant/site/drive/docs", "graph.microsoft.com",
     "/v1.0/drives/ID/root:/docs%2Fdir%2Fa.txt:/content", "dir/a.txt"},
    {"cloud://od/tenant/site/drive/docs", "graph.microsoft.com", "/v1.0/drives/ID/root:/docs/a.txt",
     "a.txt"},
    // The folder itself, a listing of its bucket, a drive item by its id.
    {"cloud://s3/us-east-1/bucket/docs", "127.0.0.1", "/bucket/docs/", ""},
    {"cloud://s3/us-east-1/bucket/docs", "127.0.0.1", "/bucket", ""},
    {"cloud://od/tenant/site/drive/docs", "graph.microsoft.com",
     "/v1.0/drives/ID/items/01ABC/content", ""},
    // Another prefix, another bucket whose name the folder's starts, a
    // folder's key found after another bucket's name, another drive path.
    {"cloud://s3/us-east-1/bucket/docs", "127.0.0.1", "/bucket/docsx/a.txt", nullptr},
    {"cloud://s3/us-east-1/bucket/docs", "127.0.0.1", "/bucket/other/a.txt", nullptr},
    {"cloud://s3/us-east-1/bkt", "127.0.0.1", "/bkt2/proj/big.bin", nullptr},
    {"cloud://s3/us-east-1/bkt", "bkt2.s3.us-east-1.amazonaws.com", "/proj/big.bin", nullptr},
    {"cloud://s3/us-east-1/proj", "127.0.0.1", "/bkt2/proj/big.bin", nullptr},
    {"cloud://s3/us-east-1/bkt/proj", "127.0.0.1", "/bkt2/proj/big.bin", nullptr},
    {"cloud://od/tenant/site/drive/docs", "graph.microsoft.com",
     "/v1.0/drives/ID/root:/docs2/a.txt", nullptr},
    // A listing of the bucket is the folder's whose key its prefix begins
    // with (or any folder's there without one), never a folder's whose key
    // is the start of the prefix's text, nor one's deeper than the prefix.
    {"cloud://s3/us-east-1/bkt/proj", "127.0.0.1", "/bkt?list-type=2&prefix=proj%2F", ""},
    {"cloud://s3/us-east-1/bkt/proj", "127.0.0.1", "/bkt?list-type=2&prefix=proj%2Fsub%2F", ""},
    {"cloud://s3/us-east-1/bkt/proj", "127.0.0.1", "/bkt?list-type=2", ""},
    {"cloud://s3/us-east-1/bkt/proj2", "127.0.0.1", "/bkt?list-type=2&prefix=proj%2F", nullptr},
    {"cloud://s3/us-east-1/bkt/proj", "127.0.0.1", "/bkt?list-type=2&prefix=proj2%2F", nullptr},
    {"cloud://s3/us-east-1/bkt/proj/sub", "127.0.0.1", "/bkt?prefix=proj%2F&delimiter=%2F",
     nullptr},
    {"cloud://s3/us-east-1/bkt/proj", "bkt.s3.us-east-1.amazonaws.com", "/?prefix=proj2%2F",
     nullptr},
    {"cloud://azure/account/container/docs", "127.0.0.1",
     "/account/container?restype=container&comp=list&prefix=docs2%2F", nullptr},
};

}  // namespace

// Every provider's request for an object of the folder names the folder's
// file, decoded; one outside the folder names none, matched by the folder's
// own components, never by a prefix of its text.
TEST(CloudRequestPathTest, ARequestsPathNamesTheFoldersFileForEveryProvider) {
  std::set<std::string> covered;
  for (const RequestPathRow& row : kRequestPathRows) {
    const CloudPath folder(row.folder, false);
    ASSERT_TRUE(folder.IsValid()) << row.folder;
    covered.insert(folder.GetProvider());
    const std::optional<std::string> file =
        CloudConnectionDetail::FileOfRequest(folder, row.host, row.urlPath);
    if (row.file == nullptr) {
      EXPECT_FALSE(file.has_value())
          << row.folder << " " << row.urlPath << ": " << file.value_or("");
    } else {
      EXPECT_EQ(file.value_or("(none)"), row.file) << row.folder << " " << row.host << row.urlPath;
    }
  }
  for (std::string_view provider : CloudPath::kProviders) {
    EXPECT_EQ(covered.count(std::string(provider)), 1u) << provider << " has no row";
  }
}
