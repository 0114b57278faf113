// Signed requests through CloudConnection against a real S3 server that
// checks signatures: the npm @20minutes/s3rver package on 127.0.0.1, in a
// folder of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudUtil.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "net/ServiceConnectionManager.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// One S3 object request, path-style, signed as the S3 back-end signs.
class SignedObjectRequest {
 public:
  SignedObjectRequest(HttpRequestType method, std::string key, std::string body)
      : method_(method), key_(std::move(key)), body_(std::move(body)) {}
  virtual ~SignedObjectRequest() = default;

  virtual HttpRequest MakeHttpRequest(const S3Credentials& credentials) {
    HttpRequest request(method_, credentials.proto + "://" + credentials.endpoint + "/" +
                                     credentials.bucket + "/" + CloudUtil::UriEncodePath(key_));
    char timestamp[32];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(timestamp, sizeof(timestamp), "%Y%m%dT%H%M%SZ", &utc);
    const std::string date(timestamp, 8);
    const std::string hash = CloudUtil::Sha256Hex(body_.data(), body_.size());
    request.headers.Set("x-amz-date", timestamp);
    request.headers.Set("x-amz-content-sha256", hash);
    if (!body_.empty()) {
      request.SetBody(ByteVector(body_.data(), body_.size()), HttpContentType::OCTET_STREAM);
    }
    std::string signedHeaders;
    const std::string canonical = CloudUtil::GetCanonicalRequest(request, hash, signedHeaders);
    const std::string toSign =
        CloudUtil::GetStringToSign(timestamp, date, canonical, credentials.region);
    const std::string signature =
        CloudUtil::GetSignature(credentials.access_secret.Text(), toSign, date, credentials.region);
    request.headers.Set("Authorization",
                        CloudUtil::GetAuthorization(credentials.access_id.Text(), date, signature,
                                                    signedHeaders, credentials.region));
    return request;
  }
  virtual bool ProcessResponse(const HttpServerResponse& response) {
    status = response.GetStatusCode();
    body = response.GetBodyString().c_str();
    result = std::make_unique<CloudResponse>(response);
    return true;
  }
  virtual void Reset() {}

  int32_t status = 0;
  std::string body;
  std::unique_ptr<CloudResponse> result;

 private:
  HttpRequestType method_;
  std::string key_;
  std::string body_;
};

using S3Connection = CloudConnection<SignedObjectRequest, S3Credentials>;

TEST(CloudS3rverTest, SignedRequestsAreAcceptedAndAWrongSecretIsNot) {
  TempFolder folder;
  RunningProgram server({"node", SourceDir() + "/tools/s3rver-run.js", folder.Path(), "bkt"},
                        folder.Path(), folder / "server.log");
  ASSERT_TRUE(
      WaitFor([&] { return !ReadFileText(folder / "port").empty(); }, std::chrono::seconds(30)))
      << ReadFileText(folder / "server.log");
  const std::string port = ReadFileText(folder / "port");

  ServiceConnectionManager network("ServiceConnectionManager", 0);
  network.StartThreads();
  ASSERT_TRUE(WaitFor([&] { return network.IsLoopRunning(); }));
  HttpConnectionPool::Environment environment;
  environment.networkState = [] { return 2; };
  environment.shuttingDown = [] { return false; };
  environment.networkPoolCount = [] { return size_t{1}; };
  environment.networkPool = [&network](size_t) { return &network; };
  auto pool =
      std::make_unique<HttpConnectionPool>(std::make_shared<RunContext>(), std::move(environment));
  {
    S3Credentials credentials;
    credentials.bucket = "bkt";
    credentials.region = "us-east-1";
    credentials.endpoint = "127.0.0.1:" + port;
    credentials.proto = "http";
    credentials.auth_type = S3Credentials::kAuthAccessKey;
    credentials.access_id = Secrets::String(std::string("S3RVER"));
    credentials.access_secret = Secrets::String(std::string("S3RVER"));
    auto connection = std::make_shared<S3Connection>(credentials);
    connection->SetPool(pool.get());
    connection->tries = 1;
    auto put = connection->Request(std::make_shared<SignedObjectRequest>(
        HttpRequestType::PUT, "docs/a b+c.txt", "the object's bytes"));
    EXPECT_EQ(put->status, 200) << put->body;
    auto get = connection->Request(
        std::make_shared<SignedObjectRequest>(HttpRequestType::GET, "docs/a b+c.txt", ""));
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "the object's bytes");

    credentials.access_secret = Secrets::String(std::string("wrong"));
    auto wrong = std::make_shared<S3Connection>(credentials);
    wrong->SetPool(pool.get());
    wrong->tries = 1;
    auto refused = wrong->Request(
        std::make_shared<SignedObjectRequest>(HttpRequestType::GET, "docs/a b+c.txt", ""));
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->result->error_code, "SignatureDoesNotMatch");
  }
  pool.reset();
  EXPECT_TRUE(WaitFor([&] { return network.PipeCount() == 0; }, std::chrono::seconds(20)));
  network.Stop();
  server.Stop();
  CloudStorage::Instance().GetStorage<S3Credentials>()->Clear();
}

}  // namespace
