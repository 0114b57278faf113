// AWS Signature Version 4 through CloudUtil: the published S3 examples byte
// for byte, RFC 4231's HMAC case, and random requests against a Python
// signer written from the published rules.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudUtil.h"
#include "net/http/HttpRequest.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

constexpr const char* kAccessId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kTimestamp = "20130524T000000Z";
constexpr const char* kDate = "20130524";
constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Signed {
  std::string signature;
  std::string authorization;
};

Signed Sign(const HttpRequest& request, const std::string& payloadHash, const char* region,
            const char* secret = kSecret) {
  std::string signedHeaders;
  const std::string canonical = CloudUtil::GetCanonicalRequest(request, payloadHash, signedHeaders);
  const std::string toSign = CloudUtil::GetStringToSign(kTimestamp, kDate, canonical, region);
  Signed result;
  result.signature = CloudUtil::GetSignature(secret, toSign, kDate, region);
  result.authorization =
      CloudUtil::GetAuthorization(kAccessId, kDate, result.signature, signedHeaders, region);
  return result;
}

HttpRequest Example(HttpRequestType method, const std::string& url, const std::string& hash) {
  HttpRequest request(method, url);
  request.headers.Set("x-amz-content-sha256", hash);
  request.headers.Set("x-amz-date", kTimestamp);
  return request;
}

TEST(CloudSigningTest, PublishedS3Examples) {
  HttpRequest get =
      Example(HttpRequestType::GET, "https://examplebucket.s3.amazonaws.com/test.txt", kEmptyHash);
  get.headers.Set("Range", "bytes=0-9");
  const Signed getSigned = Sign(get, kEmptyHash, "us-east-1");
  EXPECT_EQ(getSigned.signature,
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(getSigned.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  const std::string body = "Welcome to Amazon S3.";
  const std::string bodyHash = CloudUtil::Sha256Hex(body.data(), body.size());
  EXPECT_EQ(bodyHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  HttpRequest put = Example(
      HttpRequestType::PUT,
      "https://examplebucket.s3.amazonaws.com/" + CloudUtil::UriEncodePath("test$file.text"),
      bodyHash);
  put.headers.Set("Date", "Fri, 24 May 2013 00:00:00 GMT");
  put.headers.Set("x-amz-storage-class", "REDUCED_REDUNDANCY");
  EXPECT_EQ(Sign(put, bodyHash, "us-east-1").signature,
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

  HttpRequest lifecycleRequest = Example(
      HttpRequestType::GET, "https://examplebucket.s3.amazonaws.com/?lifecycle", kEmptyHash);
  EXPECT_EQ(Sign(lifecycleRequest, kEmptyHash, "us-east-1").signature,
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  HttpRequest list =
      Example(HttpRequestType::GET, "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
              kEmptyHash);
  EXPECT_EQ(Sign(list, kEmptyHash, "us-east-1").signature,
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(CloudSigningTest, CanonicalRequestRules) {
  HttpRequest request(HttpRequestType::GET, "https://h.example/docs/a%20b.txt?c=3&a=1&b&a=2");
  request.headers.Set("X-Amz-Date", " 20130524T000000Z ");
  std::string signedHeaders;
  const std::string canonical = CloudUtil::GetCanonicalRequest(request, kEmptyHash, signedHeaders);
  EXPECT_EQ(canonical, std::string("GET\n/docs/a%20b.txt\na=2&b=&c=3\nhost:h.example\n"
                                   "x-amz-date: 20130524T000000Z \n\nhost;x-amz-date\n") +
                           kEmptyHash);
  EXPECT_EQ(signedHeaders, "host;x-amz-date");
  const std::string toSign = CloudUtil::GetStringToSign(kTimestamp, kDate, canonical, "r");
  EXPECT_EQ(toSign.substr(0, 61),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/r/s3/aws4_request\n");
  EXPECT_EQ(toSign.size(), 61u + 64u);
}

TEST(CloudSigningTest, HmacRfc4231Case2AndUriEncoding) {
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  const ByteVector mac = CloudUtil::HmacSha256(ByteVector(key.data(), key.size()),
                                               ByteVector(data.data(), data.size()));
  std::ostringstream hex;
  for (const unsigned char byte : mac) {
    hex << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 0xF];
  }
  EXPECT_EQ(hex.str(), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"a/b c+d%e", "a/b%20c%2Bd%25e"},
      {"AZaz09-._~/", "AZaz09-._~/"},
      {"\xC3\xA9", "%C3%A9"},
      {"x$y&z=?#", "x%24y%26z%3D%3F%23"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(CloudUtil::UriEncodePath(c.in), c.out) << c.in;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Random requests: methods, encoded keys, queries with repeated and bare
// names, headers whose names differ in case only, values with spaces; signed
// here and by the Python signer written from the published rules.
TEST(CloudSigningTest, RandomRequestsMatchTheReferenceSigner) {
  std::mt19937 random(20130524);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  const std::vector<std::pair<std::string, HttpRequestType>> methods = {
      {"GET", HttpRequestType::GET},
      {"PUT", HttpRequestType::PUT},
      {"HEAD", HttpRequestType::HEAD},
      {"DELETE", HttpRequestType::DELETE},
      {"POST", HttpRequestType::POST}};
  const std::vector<std::string> words = {"a", "Key", "b c", "\xC3\xBC", "x+y", "%", "~t", "0", ""};
  const std::vector<std::string> names = {"prefix", "marker", "list-type", "uploadId", "A", "z"};
  const std::vector<std::string> headerNames = {"X-Amz-Meta-One", "x-amz-meta-one", "Content-Type",
                                                "x-amz-acl", "Range"};
  std::string json = "[";
  std::vector<std::string> ours;
  for (int i = 0; i < 40; ++i) {
    const auto& [method, type] = methods[random() % methods.size()];
    std::string path = "/";
    for (int part = static_cast<int>(random() % 3); part > 0; --part) {
      path += CloudUtil::UriEncodePath(pick(words) + "k") + (part > 1 ? "/" : "");
    }
    std::string query;
    std::string queryJson = "[";
    for (int q = static_cast<int>(random() % 4); q > 0; --q) {
      const std::string name = pick(names);
      const bool bare = random() % 4 == 0;
      const std::string value = bare ? "" : CloudUtil::UriEncodePath(pick(words));
      query += (query.empty() ? "?" : "&") + name + (bare ? "" : "=" + value);
      queryJson += (queryJson.size() > 1 ? "," : "") + std::string("[") + Quoted(name) + "," +
                   Quoted(value) + "]";
    }
    queryJson += "]";
    const std::string host = "127.0.0.1:" + std::to_string(9000 + i);
    HttpRequest request(type, "http://" + host + path + query);
    std::string headersJson = "[[\"Host\"," + Quoted(host) + "]";
    for (int h = static_cast<int>(random() % 4); h > 0; --h) {
      const std::string name = pick(headerNames);
      const std::string value = " " + pick(words) + " ";
      request.headers.Set(name, value);
      headersJson += ",[" + Quoted(name) + "," + Quoted(value) + "]";
    }
    headersJson += "]";
    const std::string secret = "secret-" + std::to_string(i);
    const std::string region = i % 2 == 0 ? "us-east-1" : "nowhere-1";
    ours.push_back(Sign(request, kEmptyHash, region.c_str(), secret.c_str()).signature);
    json += std::string(i > 0 ? "," : "") + "{\"method\":" + Quoted(method) +
            ",\"path\":" + Quoted(path) + ",\"query\":" + queryJson +
            ",\"headers\":" + headersJson + ",\"payload_hash\":" + Quoted(kEmptyHash) +
            ",\"timestamp\":" + Quoted(kTimestamp) + ",\"region\":" + Quoted(region) +
            ",\"secret\":" + Quoted(secret) + "}";
  }
  json += "]";
  TempFolder folder;
  const std::string requests = folder.Write("requests.json", json);
  std::string output;
  ASSERT_TRUE(
      RunProgram({"python3", SourceDir() + "/tests/support/aws4-sign.py", requests}, output));
  std::istringstream lines(output);
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(ours[i], line) << "request " << i;
  }
}

}  // namespace
