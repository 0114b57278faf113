// The OneDrive credentials provider and its renewal jobs on a core thread
// with a disk I/O pool and the Graph double's token route (https, through
// "od_login_server"): tokens and ids written into the stored records, the
// renewal windows, back-off, failures recorded, the blocking case, and a
// job in flight when the provider goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <functional>
#include <memory>
#include <string>

#include "cloud/od/ODConnection.h"
#include "cloud/od/ODCredentialsProvider.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "logging/DebugOptions.h"
#include "util/Base64.h"
#include "util/BencJsonParser.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/GraphDouble.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

using ODCredentialsJobs::Type;

const std::string kKey = "t1/Finance/Documents";

class ODCredentialsProviderTest : public ::testing::Test {
 protected:
  ODCredentialsProviderTest() {
    context_->diskIO = io_;
    DebugOptions::Get()->Parse("{\"log_mask\":\"1\",\"od_login_server\":\"" +
                               graph_.LoginServer() + "\"}");
    thread_ = std::make_unique<RunningMessageThread>(context_);
    OnCore([&] { provider_ = std::make_unique<ODCredentialsProvider>(context_); });
  }
  ~ODCredentialsProviderTest() override {
    OnCore([&] { provider_.reset(); });
    thread_.reset();
    io_->Stop();
    DebugOptions::Get()->Parse("{\"log_mask\":\"80000000\"}");
  }

  void Store(const ODCredentials& credentials) { network_.Serve(credentials); }
  // Stores the record and lets the refresh that the change starts finish,
  // then starts the provider afresh (Init forgets back-off and pending
  // renewals) with the double's log cleared.
  void StoreSettled(const ODCredentials& credentials) {
    Store(credentials);
    OnCore([] {});
    ASSERT_TRUE(Settled(Type::kToken));
    ASSERT_TRUE(Settled(Type::kIds));
    graph_.ClearLog();
    Init();
  }
  ODCredentials Fresh() const { return ODTestNetwork::Credentials(graph_, std::string()); }
  ODCredentials Stored() const {
    return CloudStorage::Instance().GetStorage<ODCredentials>()->Get(kKey);
  }
  void OnCore(std::function<void()> function) { ASSERT_TRUE(thread_->RunAndWait(function)); }
  void Init() {
    OnCore([&] { provider_->Init(); });
  }
  void Tick() {
    OnCore([&] { provider_->SecondsTick(); });
  }
  bool Settled(Type type) {
    return WaitFor([&] { return !provider_->IsPending(kKey, type); }, std::chrono::seconds(60));
  }
  size_t TokenRequests() const { return graph_.Requests("/oauth2/v2.0/token").size(); }

  LogCapture log_{1};
  FakeMonotonicSeconds clock_;
  std::shared_ptr<DiskIO> io_ = std::make_shared<DiskIO>();
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  GraphDouble graph_;
  ODTestNetwork network_;
  std::unique_ptr<RunningMessageThread> thread_;
  std::unique_ptr<ODCredentialsProvider> provider_;
};

TEST_F(ODCredentialsProviderTest, TokenThenIdsReachTheStoredRecord) {
  // Everything is logged, and no line shows the token or the secret.
  DebugOptions::Get()->StoreLogMask(0xFFFFFFFFu);
  Tick();
  EXPECT_FALSE(provider_->IsActive());
  Store(Fresh());
  Init();
  EXPECT_TRUE(provider_->IsActive());
  EXPECT_NE(provider_->GetDriveId(), -1);
  Tick();
  ASSERT_TRUE(Settled(Type::kToken));
  EXPECT_TRUE(log_.Contains("OD_CREDS[t1/Finance/Documents]: new token issued, ttl = 3599"));
  ODCredentials stored = Stored();
  EXPECT_FALSE(stored.access_token.empty());
  EXPECT_EQ(stored.expiration, CachedWallClockSeconds() + 3599);
  EXPECT_TRUE(stored.site_id.empty());
  // The ids wait for the token: they come on a later tick.
  Init();
  Tick();
  ASSERT_TRUE(Settled(Type::kIds));
  EXPECT_TRUE(log_.Contains("OD_CREDS[t1/Finance/Documents]: found site Finance:S1"));
  EXPECT_TRUE(log_.Contains("OD_CREDS[t1/Finance/Documents]: found drive Documents:D1"));
  stored = Stored();
  EXPECT_EQ(stored.site_id, "S1");
  EXPECT_EQ(stored.drive_id, "D1");
  EXPECT_EQ(stored.ids_expiration, CachedWallClockSeconds() + 300);
  EXPECT_FALSE(stored.IsExpired());
  auto request = std::make_shared<ODGetDriveItemMetadataRequest>("");
  network_.Connect(stored)->Request(request);
  EXPECT_FALSE(request->result.IsError()) << request->result.error.Format(false);
  // The token request went with the form only.
  const BencEntity requests = graph_.Log();
  for (const BencEntity& record : requests.GetVectorUnchecked()) {
    if (record.AsDict().GetString("path").find("/oauth2/") == std::string::npos) continue;
    EXPECT_EQ(record.AsDict().Find("headers")->AsDict().Find("authorization"), nullptr);
    EXPECT_TRUE(record.AsDict().GetBool("secure", false));
  }
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(stored.access_token.Text()), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// A token the service revoked (every route answers 401
// InvalidAuthenticationToken) is spent from its first refusal: the next tick
// asks the token endpoint, and the folder's requests work again, without
// waiting for the old token's renewal window.
TEST_F(ODCredentialsProviderTest, ATokenTheServiceRevokedIsRenewedAtTheNextAttempt) {
  Store(Fresh());
  Init();
  Tick();
  ASSERT_TRUE(Settled(Type::kToken));
  Init();
  Tick();
  ASSERT_TRUE(Settled(Type::kIds));
  const std::string first = Stored().access_token.Text();
  ASSERT_FALSE(first.empty());
  graph_.Control("DELETE", "/tokens");
  auto connection = std::make_shared<ODConnection>(CloudPath(kODRoot, false));
  connection->SetPool(network_.Pool());
  const size_t before = TokenRequests();
  auto refused = std::make_shared<ODGetDriveItemMetadataRequest>("");
  connection->Request(refused);
  EXPECT_EQ(refused->result.error.http_code, 401);
  // The change of the store starts the renewal, as any change does.
  OnCore([] {});
  ASSERT_TRUE(Settled(Type::kToken));
  Tick();
  ASSERT_TRUE(Settled(Type::kToken));
  EXPECT_EQ(TokenRequests(), before + 1);
  EXPECT_NE(Stored().access_token.Text(), first);
  auto again = std::make_shared<ODGetDriveItemMetadataRequest>("");
  connection->Request(again);
  EXPECT_FALSE(again->result.IsError()) << again->result.error.Format(false);

  // The new token refused too, at once: it is not renewed before the pause
  // between renewals for refusals has passed, or a service that refuses
  // every token would have a new one asked for at every answer.
  graph_.Control("DELETE", "/tokens");
  auto refusedAgain = std::make_shared<ODGetDriveItemMetadataRequest>("");
  connection->Request(refusedAgain);
  EXPECT_EQ(refusedAgain->result.error.http_code, 401);
  OnCore([] {});
  Tick();
  ASSERT_TRUE(Settled(Type::kToken));
  EXPECT_EQ(TokenRequests(), before + 1);
}

TEST_F(ODCredentialsProviderTest, RenewalWindowsOfTokensAndIds) {
  for (const int64_t left : {300, 299}) {
    SCOPED_TRACE(left);
    ODCredentials credentials = ODTestNetwork::Credentials(graph_, graph_.IssueToken());
    credentials.expiration = CachedWallClockSeconds() + left;
    // A stored change refreshes the provider, which renews what is due.
    graph_.ClearLog();
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
    Store(credentials);
    OnCore([] {});
    ASSERT_TRUE(Settled(Type::kToken));
    ASSERT_TRUE(Settled(Type::kIds));
    Init();
    Tick();
    ASSERT_TRUE(Settled(Type::kToken));
    ASSERT_TRUE(Settled(Type::kIds));
    EXPECT_EQ(TokenRequests(), left == 299 ? 1u : 0u);
  }
  for (const int64_t left : {30, 29}) {
    SCOPED_TRACE(left);
    ODCredentials credentials = ODTestNetwork::Credentials(graph_, graph_.IssueToken());
    credentials.ids_expiration = CachedWallClockSeconds() + left;
    graph_.ClearLog();
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
    Store(credentials);
    OnCore([] {});
    ASSERT_TRUE(Settled(Type::kIds));
    Init();
    Tick();
    ASSERT_TRUE(Settled(Type::kIds));
    EXPECT_EQ(graph_.Requests("/v1.0/sites").size(), left == 29 ? 2u : 0u);
  }
}

TEST_F(ODCredentialsProviderTest, FailuresBackOffAndAreRecorded) {
  ODCredentials credentials = Fresh();
  credentials.client_secret = Secrets::String(std::string("wrong"));
  StoreSettled(credentials);
  for (const int64_t wait : {1, 2, 4, 8, 16, 32, 64, 64}) {
    SCOPED_TRACE(wait);
    const size_t before = TokenRequests();
    Tick();
    ASSERT_TRUE(Settled(Type::kToken));
    EXPECT_EQ(TokenRequests(), before + 1);
    EXPECT_EQ(provider_->GetNextAttempt(kKey, Type::kToken), clock_.Now() + wait);
    Tick();  // within the back-off: nothing
    EXPECT_EQ(TokenRequests(), before + 1);
    clock_.Advance(wait);
  }
  EXPECT_TRUE(log_.Contains("OD_CREDS[t1/Finance/Documents]: token request failed, error = 0 (401)"));
  const ODCredentials stored = Stored();
  EXPECT_EQ(stored.error.http_code, 401);
  // Requests fail with the record's error, unretried and unsent.
  graph_.ClearLog();
  auto connection = std::make_shared<ODConnection>(CloudPath(kODRoot + "/x", false));
  connection->SetPool(network_.Pool());
  auto request = std::make_shared<ODGetDriveItemMetadataRequest>("x");
  connection->Request(request);
  EXPECT_EQ(request->result.error.http_code, 401);
  EXPECT_TRUE(graph_.Requests("/v1.0/").empty());
}

// Also one whose token is far beyond any token's length: it is neither
// stored nor sent.
TEST_F(ODCredentialsProviderTest, ATokenReplyWithoutATokenIsAFailure) {
  for (const char* mode : {"no_access_token", "expires_string", "huge_token"}) {
    SCOPED_TRACE(mode);
    graph_.Config(std::string("{\"token_mode\":\"") + mode + "\"}");
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
    StoreSettled(Fresh());
    const size_t before = TokenRequests();
    Tick();
    ASSERT_TRUE(Settled(Type::kToken));
    EXPECT_EQ(provider_->GetFailures(kKey, Type::kToken), 1);
    Tick();
    EXPECT_EQ(TokenRequests(), before + 1);
    EXPECT_TRUE(Stored().access_token.empty());
  }
}

TEST_F(ODCredentialsProviderTest, SitesAndDrivesByExactName) {
  struct NameCase {
    std::string site;
    std::string drive;
    std::string sites;
    std::string drives;
    std::string error;
  };
  const std::vector<NameCase> cases = {
      {"Finance", "Documents", R"([{"id":"h,S1,w","name":"Finance"}])",
       R"({"S1":[{"id":"D0","name":"Other"},{"id":"D1","name":"Documents"}]})", ""},
      {"Nope", "Documents", R"([{"id":"h,S1,w","name":"Finance"}])",
       R"({"S1":[{"id":"D1","name":"Documents"}]})", "Cannot find root \"Nope\""},
      {"Docs", "Documents", R"([{"id":"h,S1,w","name":"docs"}])",
       R"({"S1":[{"id":"D1","name":"Documents"}]})", "Cannot find root \"Docs\""},
      {"Finance", "Files", R"([{"id":"h,S1,w","name":"Finance"}])",
       R"({"S1":[{"id":"D1","name":"Documents"}]})", "Cannot find drive \"Files\""},
  };
  // Drives come one a page: the one asked for is on the second.
  graph_.Config(R"({"drives_page_size":1})");
  for (const NameCase& test : cases) {
    SCOPED_TRACE(test.site + "/" + test.drive);
    graph_.Control("POST", "/sites", test.sites);
    graph_.Control("POST", "/drives", test.drives);
    ODCredentials credentials = ODTestNetwork::Credentials(graph_, graph_.IssueToken());
    credentials.root_name = test.site;
    credentials.drive_name = test.drive;
    credentials.site_id.clear();
    credentials.drive_id.clear();
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
    Store(credentials);
    Init();
    Tick();
    const std::string key = credentials.GetKey();
    ASSERT_TRUE(WaitFor([&] { return !provider_->IsPending(key, Type::kIds); },
                        std::chrono::seconds(60)));
    const ODCredentials stored = CloudStorage::Instance().GetStorage<ODCredentials>()->Get(key);
    if (test.error.empty()) {
      EXPECT_EQ(stored.drive_id, "D1");
      EXPECT_FALSE(stored.error.IsError());
    } else {
      EXPECT_EQ(stored.error.message, test.error);
      EXPECT_EQ(stored.error.sync_error, SE_OBJECT_NOT_FOUND);
      EXPECT_EQ(stored.error.http_code, 404);
    }
  }
}

TEST_F(ODCredentialsProviderTest, BlockedCoreThreadGetsTokenAndIdsOnTheDiskThread) {
  Store(Fresh());
  OnCore([&] {
    SyncMessageThread::Instance().SetInBlockingCall(true);
    provider_->RefreshCredentials();
  });
  // Both complete without the core thread; the ids job sends the token the
  // token job has just stored.
  EXPECT_TRUE(WaitFor([&] { return !Stored().drive_id.empty(); }, std::chrono::seconds(60)));
  OnCore([&] { SyncMessageThread::Instance().SetInBlockingCall(false); });
  const ODCredentials stored = Stored();
  EXPECT_FALSE(stored.access_token.empty());
  EXPECT_EQ(stored.site_id, "S1");
  EXPECT_FALSE(stored.error.IsError()) << stored.error.Format(false);
}

TEST_F(ODCredentialsProviderTest, AJobInFlightWhenTheProviderGoes) {
  graph_.Fault(R"({"match":"/oauth2/","delay_ms":1500})");
  Store(Fresh());
  Init();
  Tick();
  ASSERT_TRUE(WaitFor([&] { return !graph_.Requests("/oauth2/").empty(); },
                      std::chrono::seconds(30)));
  // The token request waits in the double while the provider goes.
  OnCore([&] { provider_.reset(); });
  const auto answered = [&] {
    const BencEntity log = graph_.Log();
    for (const BencEntity& record : log.GetVectorUnchecked()) {
      if (record.AsDict().GetString("path").find("/oauth2/") != std::string::npos &&
          record.AsDict().Find("status") != nullptr) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(answered, std::chrono::seconds(30)));
  // Its completion reaches nothing: the record keeps no token.
  EXPECT_TRUE(WaitFor([&] { return Stored().access_token.empty(); }, std::chrono::seconds(5)));
  OnCore([] {});
}

// The client-credentials grant against an independent OAuth 2 server (npm
// oauth2-mock-server, serving the tenant's token route over https with the
// double's certificate): the form it parses is the grant's, sent without
// Authorization, and its signed token with its lifetime reaches the stored
// record.
TEST_F(ODCredentialsProviderTest, ATokenFromAnIndependentOAuth2Server) {
  const TempFolder folder;
  const std::string certificates = std::filesystem::path(graph_.CaPath()).parent_path();
  RunningProgram mock({"node", SourceDir() + "/tools/oauth2-mock-run.js", folder.Path(), "t1",
                       certificates + "/server.crt", certificates + "/server.key"},
                      folder.Path(), folder / "mock.log");
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(folder / "port").empty(); },
                      std::chrono::seconds(60)))
      << ReadFileText(folder / "mock.log");
  DebugOptions::Get()->Parse("{\"log_mask\":\"1\",\"od_login_server\":\"127.0.0.1:" +
                             ReadFileText(folder / "port") + "\"}");
  // The grant the stored record starts ends before the fresh start: one
  // still pending then would be forgotten by Init and asked for again.
  StoreSettled(Fresh());
  Tick();
  ASSERT_TRUE(Settled(Type::kToken));
  EXPECT_TRUE(log_.Contains("OD_CREDS[t1/Finance/Documents]: new token issued, ttl = 3600"));
  const ODCredentials stored = Stored();
  EXPECT_EQ(stored.expiration, CachedWallClockSeconds() + 3600);
  // A JWT, whose claims carry the scope the grant asked for.
  const std::string token = stored.access_token.Text();
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  ASSERT_NE(second, std::string::npos) << token.size();
  std::string claims = token.substr(first + 1, second - first - 1);
  for (char& c : claims) c = c == '-' ? '+' : c == '_' ? '/' : c;
  claims.append((4 - claims.size() % 4) % 4, '=');
  const ByteVector decoded = DecodeBase64(claims);
  const BencEntity payload =
      JsonToBenc(std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
  ASSERT_TRUE(payload.IsDict());
  EXPECT_EQ(payload.AsDict().GetString("scope"), "https://graph.microsoft.com/.default");

  std::istringstream lines(ReadFileText(folder / "requests"));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const BencEntity request = JsonToBenc(line);
  ASSERT_TRUE(request.IsDict()) << line;
  EXPECT_EQ(request.AsDict().GetString("method"), "POST");
  EXPECT_EQ(request.AsDict().GetString("path"), "/t1/oauth2/v2.0/token");
  EXPECT_EQ(request.AsDict().Find("headers")->AsDict().Find("authorization"), nullptr);
  const BencodedDict& form = request.AsDict().Find("form")->AsDict();
  EXPECT_EQ(form.GetString("grant_type"), "client_credentials");
  EXPECT_EQ(form.GetString("client_id"), "c");
  EXPECT_EQ(form.GetString("client_secret"), "s3cret");
  EXPECT_EQ(form.GetString("scope"), "https://graph.microsoft.com/.default");
  EXPECT_FALSE(std::getline(lines, line)) << "one grant: " << line;
  mock.Stop();
}

// Tokens that live two minutes: renewed once their life is half gone, not at
// every tick because less than 300 s of them remain; the life learnt from
// the last issue outlasts a refresh of the provider.
TEST_F(ODCredentialsProviderTest, AShortLivedTokenIsRenewedAtHalfItsLife) {
  graph_.Config(R"({"token_lifetime": 120})");
  Store(Fresh());
  OnCore([] {});
  ASSERT_TRUE(Settled(Type::kToken));
  ASSERT_TRUE(Settled(Type::kIds));
  ASSERT_EQ(Stored().expiration, CachedWallClockSeconds() + 120);
  for (int i = 0; i < 3; ++i) {
    Tick();
    ASSERT_TRUE(Settled(Type::kToken));
  }
  EXPECT_EQ(TokenRequests(), 1u);
  for (const int64_t left : {62, 58}) {
    SCOPED_TRACE(left);
    graph_.ClearLog();
    CloudStorage::Instance().GetStorage<ODCredentials>()->ForEach(
        [&](ODCredentials& record) { record.expiration = CachedWallClockSeconds() + left; });
    Init();
    Tick();
    ASSERT_TRUE(Settled(Type::kToken));
    EXPECT_EQ(TokenRequests(), left == 58 ? 1u : 0u);
  }
}

}  // namespace
