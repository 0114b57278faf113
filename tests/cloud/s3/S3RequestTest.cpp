// The request base: addressing, the S3 headers and the signature of what is
// sent, recomputed by the Python signer written from the published rules.
#include "cloud/s3/requests/S3Request.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/s3/S3Credentials.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "cloud/s3/requests/S3UploadPartRequest.h"
#include "cloud/util/CloudUtil.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

// 2013-05-24 00:00:00 UTC.
int64_t FixedClock() {
  return 1369353600;
}

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class S3RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { S3Request::SetClock(&FixedClock); }
  void TearDown() override { S3Request::SetClock(nullptr); }

  static S3Credentials Credentials(const std::string& bucket, const std::string& region,
                                   const std::string& endpoint) {
    S3Credentials credentials;
    credentials.bucket = bucket;
    credentials.region = region;
    credentials.endpoint = endpoint;
    credentials.proto = "https";
    credentials.auth_type = S3Credentials::kAuthAccessKey;
    credentials.access_id = Secrets::String(std::string("AKIAIOSFODNN7EXAMPLE"));
    credentials.access_secret =
        Secrets::String(std::string("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"));
    return credentials;
  }
};

class PlainRequest : public S3Request {
 public:
  using S3Request::S3Request;
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override {
    return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  }
  bool ProcessResponse(const HttpServerResponse&) override { return true; }
};

std::string Header(const HttpRequest& request, const char* name) {
  const std::string* value = request.headers.Find(name);
  return value != nullptr ? *value : "<none>";
}

TEST_F(S3RequestTest, UrlsOfEveryAddressingForm) {
  struct Case {
    const char* bucket;
    const char* region;
    const char* endpoint;
    const char* proto;
    const char* url;
  };
  const Case cases[] = {
      {"b", "us-east-1", "s3.amazonaws.com", "https", "https://b.s3.amazonaws.com/a%20b/c"},
      // Regions answer on "s3." region, the form every region knows.
      {"b", "eu-west-1", "s3.amazonaws.com", "https",
       "https://b.s3.eu-west-1.amazonaws.com/a%20b/c"},
      {"b", "eu-west-1", "minio.test:9000", "https", "https://minio.test:9000/b/a%20b/c"},
      {"b", "us-east-1", "S3.amazonaws.com", "https", "https://S3.amazonaws.com/b/a%20b/c"},
      {"", "us-east-1", "s3.amazonaws.com", "https", "https://s3.amazonaws.com/"},
      {"", "eu-west-1", "s3.amazonaws.com", "http", "http://s3.eu-west-1.amazonaws.com/"},
      {"", "eu-west-1", "127.0.0.1:4568", "http", "http://127.0.0.1:4568/"},
      // A dotted bucket would fail the wildcard certificate as a host label.
      {"my.bucket", "eu-west-1", "s3.amazonaws.com", "http",
       "https://s3.eu-west-1.amazonaws.com/my.bucket/a%20b/c"},
      {"my.bucket", "us-east-1", "s3.amazonaws.com", "https",
       "https://s3.amazonaws.com/my.bucket/a%20b/c"},
  };
  for (const Case& c : cases) {
    S3Credentials credentials = Credentials(c.bucket, c.region, c.endpoint);
    credentials.proto = c.proto;
    EXPECT_EQ(S3Request::BuildUrl(credentials, "a b/c"), c.url)
        << c.bucket << " " << c.region << " " << c.endpoint;
    PlainRequest request("a b/c");
    const HttpRequest built = request.MakeHttpRequest(credentials);
    EXPECT_EQ(built.GetUrl().ToString(), parsed_url(c.url).ToString());
    EXPECT_EQ(Header(built, "Host"),
              built.GetUrl().GetHost() + (built.GetUrl().HasExplicitPort()
                                              ? ":" + std::to_string(built.GetUrl().GetPort())
                                              : std::string()));
  }
}

TEST_F(S3RequestTest, TheBucketItselfHasNoTrailingSlash) {
  EXPECT_EQ(S3Request::BuildUrl(Credentials("b", "us-east-1", "127.0.0.1:4568"), ""),
            "https://127.0.0.1:4568/b");
  EXPECT_EQ(S3Request::BuildUrl(Credentials("b", "us-east-1", "s3.amazonaws.com"), ""),
            "https://b.s3.amazonaws.com/");
}

TEST_F(S3RequestTest, HeadersOfBodiesRangesAndTokens) {
  const S3Credentials credentials = Credentials("b", "us-east-1", "s3.amazonaws.com");
  S3GetObjectRequest get("k", 0, 0);
  HttpRequest built = get.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(built, "Content-Length"), "0");
  EXPECT_EQ(Header(built, "Content-Type"), "<none>");
  EXPECT_EQ(Header(built, "Range"), "<none>");
  EXPECT_EQ(Header(built, "x-amz-content-sha256"), kEmptyHash);
  EXPECT_EQ(Header(built, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(Header(built, "x-amz-security-token"), "<none>");

  S3GetObjectRequest ranged("k", 100, 50);
  EXPECT_EQ(Header(ranged.MakeHttpRequest(credentials), "Range"), "bytes=100-149");
  S3GetObjectRequest first("k", 0, 1);
  EXPECT_EQ(Header(first.MakeHttpRequest(credentials), "Range"), "bytes=0-0");

  S3PutObjectRequest put("k", ByteVector("hello", 5));
  built = put.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(built, "Content-Length"), "5");
  EXPECT_EQ(Header(built, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(built, "x-amz-content-sha256"), CloudUtil::Sha256Hex("hello", 5));
  EXPECT_EQ(built.GetBody().size(), 5u);
  // The request keeps its body for the next attempt, and every attempt
  // sends it from that one buffer: a part of 5 MiB is not copied per send.
  S3UploadPartRequest part("k", 2, "id", ByteVector("parts", 5));
  for (S3Request* request : std::initializer_list<S3Request*>{&put, &part}) {
    const HttpRequest first = request->MakeHttpRequest(credentials);
    const HttpRequest again = request->MakeHttpRequest(credentials);
    EXPECT_EQ(again.GetBody().size(), 5u);
    EXPECT_EQ(again.GetBody().data(), first.GetBody().data());
    EXPECT_EQ(Header(again, "x-amz-content-sha256"),
              CloudUtil::Sha256Hex(first.GetBody().data(), 5));
  }

  S3Credentials withToken = credentials;
  withToken.token = Secrets::String(std::string("session-token"));
  built = get.MakeHttpRequest(withToken);
  EXPECT_EQ(Header(built, "x-amz-security-token"), "session-token");
  EXPECT_NE(Header(built, "Authorization").find("x-amz-security-token"), std::string::npos);
  EXPECT_NE(Header(built, "Authorization").find("SignedHeaders=content-length;host;"),
            std::string::npos);

  // The request's time is read when it is built, not cached.
  S3Request::SetClock([] { return int64_t{1369353601}; });
  EXPECT_EQ(Header(get.MakeHttpRequest(credentials), "x-amz-date"), "20130524T000001Z");
}

TEST_F(S3RequestTest, QueryParametersAndOwnHeaders) {
  PlainRequest request("k");
  request.AddQueryParameter("prefix", "a b/");
  request.AddQueryParameter("delimiter", "/");
  ASSERT_EQ(request.query_parameters.size(), 2u);
  EXPECT_EQ(request.query_parameters[0].first, "delimiter");
  request.RemoveQueryParameter("absent");
  EXPECT_EQ(request.query_parameters.size(), 2u);
  request.SetHeader("x-amz-acl", "private");
  request.SetHeader("x-amz-acl", "public-read");
  EXPECT_EQ(request.headers.at("x-amz-acl"), "public-read");
  const HttpRequest built =
      request.MakeHttpRequest(Credentials("b", "us-east-1", "127.0.0.1:4568"));
  EXPECT_EQ(built.GetUrl().PathAndQuery(), "/b/k?delimiter=%2F&prefix=a%20b%2F");
  EXPECT_EQ(Header(built, "x-amz-acl"), "public-read");
  request.AddQueryParameter("uploads", "");
  const HttpRequest bare = request.MakeHttpRequest(Credentials("b", "us-east-1", "127.0.0.1:4568"));
  EXPECT_EQ(bare.GetUrl().PathAndQuery(), "/b/k?delimiter=%2F&prefix=a%20b%2F&uploads=");
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The request as the reference signer reads it, from what is sent.
std::string AsJson(const HttpRequest& request, const std::string& secret,
                   const std::string& region) {
  std::string query = "[";
  for (const parsed_url::QueryParam& param : request.GetUrl().GetQueryParams()) {
    query += (query.size() > 1 ? "," : "") + std::string("[") + Quoted(param.key) + "," +
             Quoted(param.value) + "]";
  }
  std::string headers = "[";
  for (const auto& [name, value] : request.headers.Fields()) {
    if (name == "Authorization") continue;
    headers += (headers.size() > 1 ? "," : "") + std::string("[") + Quoted(name) + "," +
               Quoted(value) + "]";
  }
  return "{\"method\":" + Quoted(HttpRequestTypeName(request.GetMethod())) +
         ",\"path\":" + Quoted(request.GetUrl().GetPath()) + ",\"query\":" + query +
         "],\"headers\":" + headers +
         "],\"payload_hash\":" + Quoted(*request.headers.Find("x-amz-content-sha256")) +
         ",\"timestamp\":" + Quoted(*request.headers.Find("x-amz-date")) +
         ",\"region\":" + Quoted(region) + ",\"secret\":" + Quoted(secret) + "}";
}

TEST_F(S3RequestTest, DerivedRequestsCarryTheReferenceSignature) {
  const S3Credentials credentials = Credentials("examplebucket", "us-east-1", "s3.amazonaws.com");
  S3GetObjectRequest get("test.txt", 0, 10);
  S3PutObjectRequest put("test$file.text", ByteVector("Welcome to Amazon S3.", 21));
  put.SetHeader("x-amz-storage-class", "REDUCED_REDUNDANCY");
  const std::vector<HttpRequest> built = [&] {
    std::vector<HttpRequest> out;
    out.push_back(get.MakeHttpRequest(credentials));
    out.push_back(put.MakeHttpRequest(credentials));
    return out;
  }();
  EXPECT_EQ(built[1].GetUrl().GetPath(), "/test%24file.text");
  EXPECT_EQ(Header(built[0], "Range"), "bytes=0-9");
  std::string json = "[";
  for (const HttpRequest& request : built) {
    json += (json.size() > 1 ? "," : "") +
            AsJson(request, credentials.access_secret.Text(), credentials.region);
  }
  json += "]";
  TempFolder folder;
  const std::string requests = folder.Write("requests.json", json);
  std::string output;
  ASSERT_TRUE(
      RunProgram({"python3", SourceDir() + "/tests/support/aws4-sign.py", requests}, output));
  std::istringstream lines(output);
  for (const HttpRequest& request : built) {
    std::string signature;
    ASSERT_TRUE(std::getline(lines, signature));
    const std::string authorization = Header(request, "Authorization");
    EXPECT_EQ(authorization.substr(authorization.rfind("Signature=") + 10), signature);
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                                  "us-east-1/s3/aws4_request, SignedHeaders=",
                                  0),
              0u);
  }
}

}  // namespace
