// The instance role's temporary keys: the three requests to the
// instance-metadata double of tools/imds-double, the fetch's failures, and
// the provider's renewal, back-off and completion on the core thread, on the
// disk thread while the core thread is blocked, and at shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/S3CredentialsJob.h"
#include "cloud/s3/S3CredentialsProvider.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/S3TestNetwork.h"
#include "support/TextCount.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/posix/Timestamp.h"

namespace {

class ImdsDouble {
 public:
  ImdsDouble() {
    program_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/imds-double/imds-double.py",
                                 folder_.Path()},
        folder_.Path(), folder_ / "double.log");
    EXPECT_TRUE(
        WaitFor([&] { return !ReadFileText(folder_ / "port").empty(); }, std::chrono::seconds(30)))
        << ReadFileText(folder_ / "double.log");
    port_ = atoi(ReadFileText(folder_ / "port").c_str());
  }
  ~ImdsDouble() { program_->Stop(); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Script(const std::string& json) { folder_.Write("script.json", json); }
  // One parsed JSON object per request.
  std::vector<BencEntity> Requests() const {
    std::vector<BencEntity> requests;
    std::ifstream in(folder_ / "requests");
    for (std::string line; std::getline(in, line);) requests.push_back(JsonToBenc(line));
    return requests;
  }

 private:
  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};

std::string IsoTime(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&time, &parts);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string Keys(int64_t expiration, bool withExpiration = true) {
  return std::string(
             "{\"AccessKeyId\":\"ASIAKEY\",\"SecretAccessKey\":\"s3cr3t-value\","
             "\"Token\":\"tok3n-value\"") +
         (withExpiration ? ",\"Expiration\":\"" + IsoTime(expiration) + "\"" : "") + "}";
}

// text as a JSON string.
std::string QuotedJson(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

TEST(S3CredentialsJobTest, TheThreeRequestsAsTheServiceSeesThem) {
  S3TestNetwork network;
  network.Serve(S3TestNetwork::Credentials(1, "unused"));
  ImdsDouble service;
  S3Credentials result;
  ASSERT_TRUE(S3CredentialsJob::Fetch(service.Base(), result));
  EXPECT_EQ(result.access_id.Text(), "ASIAEXAMPLEKEYID");
  EXPECT_EQ(result.access_secret.Text(), "double-secret-access-key");
  EXPECT_EQ(result.token.Text(), "double-session-token");
  EXPECT_GT(result.expiration, CachedWallClockSeconds());
  const std::vector<BencEntity> requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const char* expected[][2] = {{"PUT", "/latest/api/token"},
                               {"GET", "/latest/meta-data/iam/security-credentials/"},
                               {"GET", "/latest/meta-data/iam/security-credentials/agent-role"}};
  for (size_t i = 0; i < 3; ++i) {
    const BencodedDict& request = requests[i].AsDict();
    EXPECT_EQ(request.GetString("method"), expected[i][0]);
    EXPECT_EQ(request.GetString("path"), expected[i][1]);
    const BencodedDict& headers = request.Find("headers")->AsDict();
    if (i == 0) {
      EXPECT_EQ(headers.GetString("X-aws-ec2-metadata-token-ttl-seconds"), "300");
    } else {
      EXPECT_EQ(headers.GetString("X-aws-ec2-metadata-token"), "tok-1");
    }
  }
}

TEST(S3CredentialsJobTest, FailedFetches) {
  const int64_t later = CachedWallClockSeconds() + 3600;
  struct Case {
    std::string script;
    const char* line;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {R"({"token_status": 401})", "S3_CREDS: IMDSv2 token request failed, error = 0 (401)", 1},
      {R"({"role_status": 500})", "S3_CREDS: IAM role name request failed, error = 0 (500)", 2},
      {R"({"creds_status": 404})", "S3_CREDS: IAM credentials request failed, error = 0 (404)", 3},
      {R"({"creds": "not json"})", "S3_CREDS: Failed to parse IAM credentials json", 3},
      {R"({"creds": "[1, 2]"})", "S3_CREDS: IAM credentials json is no object", 3},
      {"{\"creds\": " + QuotedJson(Keys(later, false)) + "}",
       "S3_CREDS: Bad IAM credentials json: "
       "{\"AccessKeyId\":\"<secret key>\",\"SecretAccessKey\":\"<secret key>\",\"Token\":\"<secret "
       "key>\"}",
       3},
      // A token far beyond any token's length is refused, not stored.
      {R"({"creds": "{\"AccessKeyId\":\"a\",\"SecretAccessKey\":\"b\",\"Token\":\")" +
           std::string(20000, 't') + R"(\",\"Expiration\":\"2030-01-01T00:00:00Z\"}"})",
       "S3_CREDS: IAM credentials with a Token of 20000 bytes, refused", 3},
      {R"({"creds": "{\"AccessKeyId\":\"a\",\"SecretAccessKey\":\"b\",\"Token\":\"c\",\"Expiration\":\"tomorrow\"}"})",
       "S3_CREDS: IAM credentials expiration \"tomorrow\" is no time", 3},
      // Role names that would change the next request's path or head.
      {R"({"role": "r/x"})", "S3_CREDS: IAM role name is not a role name", 2},
      {R"({"role": "r\nx"})", "S3_CREDS: IAM role name is not a role name", 2},
      {R"({"role": "r x"})", "S3_CREDS: IAM role name is not a role name", 2},
  };
  S3TestNetwork network;
  network.Serve(S3TestNetwork::Credentials(1, "unused"));
  for (const Case& c : cases) {
    ImdsDouble service;
    service.Script(c.script);
    LogCapture log(0xFFFFFFFF);
    S3Credentials result;
    EXPECT_FALSE(S3CredentialsJob::Fetch(service.Base(), result)) << c.script;
    EXPECT_TRUE(result.token.empty());
    EXPECT_TRUE(log.Contains(c.line)) << c.script;
    // A bad answer of the service is no broken invariant of ours.
    EXPECT_FALSE(log.Contains("assert failed")) << c.script;
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
      EXPECT_EQ(line.find("tok3n"), std::string::npos) << line;
    }
    EXPECT_EQ(service.Requests().size(), c.requests) << c.script;
  }
  // A role name with its line end is the name.
  ImdsDouble service;
  service.Script(R"({"role": "agent.role@x\n"})");
  S3Credentials result;
  EXPECT_FALSE(S3CredentialsJob::Fetch(service.Base(), result));
  ASSERT_EQ(service.Requests().size(), 3u);
  EXPECT_EQ(service.Requests()[2].AsDict().GetString("path"),
            "/latest/meta-data/iam/security-credentials/agent.role%40x");
}

// The provider on a core thread with a disk I/O pool, the monotonic clock
// moved by the test.
class S3CredentialsProviderTest : public ::testing::Test {
 protected:
  S3CredentialsProviderTest() {
    context_->diskIO = io_;
    role_.bucket = "rolebucket";
    role_.region = "us-east-1";
    role_.endpoint = "127.0.0.1:" + std::to_string(responder_.Port());
    role_.proto = "http";
    role_.auth_type = S3Credentials::kAuthInstanceRole;
    network_.Serve(role_);
    thread_ = std::make_unique<RunningMessageThread>(context_);
    OnCore([&] { provider_ = std::make_unique<S3CredentialsProvider>(context_, service_.Base()); });
  }
  ~S3CredentialsProviderTest() override {
    OnCore([&] { provider_.reset(); });
    thread_.reset();
    io_->Stop();
  }

  void OnCore(std::function<void()> function) { ASSERT_TRUE(thread_->RunAndWait(function)); }
  void Tick() {
    OnCore([&] { provider_->SecondsTick(); });
  }
  bool FetchEnds() {
    return WaitFor([&] { return !provider_->IsFetching(); }, std::chrono::seconds(60));
  }
  S3Credentials Stored() {
    return CloudStorage::Instance().GetStorage<S3Credentials>()->Get("rolebucket");
  }

  FakeMonotonicSeconds clock_;
  std::shared_ptr<DiskIO> io_ = std::make_shared<DiskIO>();
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  HttpResponder responder_{"answer", S3Answer("200 OK", "ETag: \"e\"\r\n", "")};
  ImdsDouble service_;
  S3TestNetwork network_;
  S3Credentials role_;
  std::unique_ptr<RunningMessageThread> thread_;
  std::unique_ptr<S3CredentialsProvider> provider_;
};

TEST_F(S3CredentialsProviderTest, AFetchFillsTheInstanceRoleRecords) {
  Tick();  // not in use before Init
  EXPECT_TRUE(service_.Requests().empty());
  OnCore([&] { provider_->Init(); });
  Tick();
  ASSERT_TRUE(FetchEnds());
  const S3Credentials stored = Stored();
  EXPECT_EQ(stored.token.Text(), "double-session-token");
  EXPECT_EQ(stored.access_id.Text(), "ASIAEXAMPLEKEYID");
  EXPECT_FALSE(stored.IsExpired());
  // The next request carries the session token.
  auto connection = network_.Connect(stored);
  auto head = std::make_shared<S3HeadObjectRequest>("k");
  connection->Request(head);
  EXPECT_NE(responder_.Requests().find("x-amz-security-token: double-session-token"),
            std::string::npos)
      << responder_.Requests();
  // Keys with an hour left are not fetched again.
  Tick();
  EXPECT_FALSE(provider_->IsFetching());
  EXPECT_EQ(service_.Requests().size(), 3u);
}

TEST_F(S3CredentialsProviderTest, RenewalStartsWithFewerThan300SecondsLeft) {
  OnCore([&] { provider_->Init(); });
  for (int64_t left : {299, 300}) {
    const int64_t now = CachedWallClockSeconds();
    service_.Script("{\"creds\": " + QuotedJson(Keys(now + left)) + "}");
    Tick();  // fetches: none held yet, or at most 299 s left from the round before
    ASSERT_TRUE(FetchEnds());
    ASSERT_EQ(Stored().expiration, now + left);
    const size_t before = service_.Requests().size();
    Tick();
    if (CachedWallClockSeconds() != now) continue;  // the wall clock moved on meanwhile
    ASSERT_TRUE(FetchEnds());
    EXPECT_EQ(service_.Requests().size() > before, left == 299) << left;
  }
}

TEST_F(S3CredentialsProviderTest, FailedFetchesBackOff) {
  service_.Script(R"({"token_status": 500})");
  OnCore([&] { provider_->Init(); });
  for (int64_t wait : {1, 2, 4, 8, 16, 32, 64, 64}) {
    Tick();
    ASSERT_TRUE(FetchEnds());
    EXPECT_EQ(provider_->GetNextAttempt() - clock_.Now(), wait);
    const size_t sent = service_.Requests().size();
    clock_.Advance(wait - 1);
    Tick();
    EXPECT_FALSE(provider_->IsFetching());
    EXPECT_EQ(service_.Requests().size(), sent) << wait;
    clock_.Advance(1);
  }
  EXPECT_EQ(provider_->GetFailures(), 8);
  service_.Script("{}");
  Tick();
  ASSERT_TRUE(FetchEnds());
  EXPECT_EQ(provider_->GetFailures(), 0);
  EXPECT_EQ(provider_->GetNextAttempt(), 0);
  EXPECT_FALSE(Stored().token.empty());
}

TEST_F(S3CredentialsProviderTest, AFetchCompletesWhileTheCoreThreadIsBlocked) {
  service_.Script(R"({"token_status": 500})");
  OnCore([&] { provider_->Init(); });
  Tick();
  ASSERT_TRUE(FetchEnds());
  ASSERT_GT(provider_->GetNextAttempt(), clock_.Now());
  service_.Script("{}");
  // Inside a blocking request the back-off is skipped, and the fetch
  // completes on the disk thread while the core thread waits for it.
  bool filled = false;
  OnCore([&] {
    SyncMessageThread::Instance().SetInBlockingCall(true);
    provider_->SecondsTick();
    filled = WaitFor([&] { return !Stored().token.empty(); }, std::chrono::seconds(60));
    SyncMessageThread::Instance().SetInBlockingCall(false);
  });
  EXPECT_TRUE(filled);
  EXPECT_FALSE(provider_->IsFetching());
}

TEST_F(S3CredentialsProviderTest, AFetchInFlightAtShutdown) {
  service_.Script(R"({"delay": 1})");
  OnCore([&] { provider_->Init(); });
  Tick();
  EXPECT_TRUE(provider_->IsFetching());
  // The provider goes first; the job finishes later against nothing.
  OnCore([&] { provider_.reset(); });
  EXPECT_TRUE(WaitFor([&] { return service_.Requests().size() == 3; }, std::chrono::seconds(60)));
  io_->Stop();
  EXPECT_TRUE(Stored().token.empty());
}

}  // namespace
