// The request base: addressing, the Cloud Storage headers and the
// signature of what is sent, recomputed by the Python signer written from
// the published rules.
#include "cloud/gs/requests/GSRequest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cloud/gs/GSCredentials.h"
#include "cloud/gs/requests/GSCopyObjectRequest.h"
#include "cloud/gs/requests/GSGetObjectRequest.h"
#include "cloud/gs/requests/GSHeadObjectRequest.h"
#include "cloud/gs/requests/GSListObjectsRequest.h"
#include "cloud/gs/requests/GSPutObjectRequest.h"
#include "cloud/util/CloudUtil.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace gs_request_test {

// 2024-01-01 00:00:00 UTC.
int64_t FixedClock() {
  return 1704067200;
}

// SHA-256 of zero bytes, which is the payload hash of a request without a body.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An empty bucket switches the URL from host style to path style. The access id and secret end up
// in the expected signatures, so changing either one breaks the literal values below and the
// secret written out in AsJson.
GSCredentials Fixed(const std::string& bucket = "bkt") {
  GSCredentials credentials;
  credentials.bucket = bucket;
  credentials.project = "proj-1";
  credentials.endpoint = "storage.test";
  credentials.proto = "https";
  credentials.auth_type = GSCredentials::kAuthHmacKey;
  credentials.access_id = Secrets::String(std::string("GOOG1TESTID"));
  credentials.access_secret = Secrets::String(std::string("testsecret"));
  return credentials;
}

// Each test runs with the clock pinned to FixedClock. The date goes into both the headers and the
// signing scope, so without this no expected signature could be a constant.
class GSRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { CloudUtil::SetWallClock(&FixedClock); }
  void TearDown() override { CloudUtil::SetWallClock(nullptr); }
};

// The smallest concrete request, a GET with an empty body. It shows what the base class does by
// itself, with nothing added by a particular operation.
class PlainRequest : public GSRequest {
 public:
  using GSRequest::GSRequest;
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override {
    return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  }
  bool ProcessResponse(const HttpServerResponse&) override { return true; }
};

std::string Header(const HttpRequest& request, const char* name) {
  const std::string* value = request.headers.Find(name);
  return value != nullptr ? *value : "<none>";
}

std::string Signature(const HttpRequest& request) {
  const std::string authorization = Header(request, "Authorization");
  return authorization.substr(authorization.rfind("Signature=") + 10);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The request as the reference signer reads it, from what is sent.
std::string AsJson(const HttpRequest& request, const std::string& prefix) {
  // The opening bracket already counts as one character, so a size above 1 means that a pair was
  // written and a comma is due.
  std::string query = "[";
  for (const parsed_url::QueryParam& param : request.GetUrl().GetQueryParams()) {
    query += (query.size() > 1 ? "," : "") + std::string("[") + Quoted(param.key) + "," +
             Quoted(param.value) + "]";
  }
  std::string headers = "[";
  for (const auto& [name, value] : request.headers.Fields()) {
    // The signature can't cover itself, so the header that carries it is left out of the signer's
    // input.
    if (name == "Authorization") continue;
    headers += (headers.size() > 1 ? "," : "") + std::string("[") + Quoted(name) + "," +
               Quoted(value) + "]";
  }
  // Hash and timestamp come from the request's own headers, so an overridden date is signed as
  // sent. The prefix must match the request's header family, "x-goog-" or "x-amz-", because the
  // lookups are dereferenced unchecked. The secret must equal the one in Fixed().
  return "{\"method\":" + Quoted(HttpRequestTypeName(request.GetMethod())) +
         ",\"path\":" + Quoted(request.GetUrl().GetPath()) + ",\"query\":" + query +
         "],\"headers\":" + headers +
         "],\"payload_hash\":" + Quoted(*request.headers.Find(prefix + "content-sha256")) +
         ",\"timestamp\":" + Quoted(*request.headers.Find(prefix + "date")) +
         ",\"region\":\"nowhere-1\",\"secret\":\"testsecret\"}";
}

// Signs all requests in a single run of the script. The two vectors run in parallel, one prefix
// for each request, and callers match output lines to requests by position.
std::vector<std::string> ReferenceSignatures(const std::vector<const HttpRequest*>& requests,
                                             const std::vector<std::string>& prefixes) {
  std::string json = "[";
  for (size_t i = 0; i < requests.size(); ++i) {
    json += (json.size() > 1 ? "," : "") + AsJson(*requests[i], prefixes[i]);
  }
  json += "]";
  TempFolder folder;
  const std::string file = folder.Write("requests.json", json);
  std::string output;
  // ASSERT_TRUE needs a function returning void, so a failed run is only recorded here. Callers
  // therefore assert the number of lines before they index the result.
  EXPECT_TRUE(RunProgram({"python3", SourceDir() + "/tests/support/aws4-sign.py", file}, output))
      << output;
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(GSRequestTest, FixedRequestsCarryTheKnownSignatures) {
  const GSCredentials credentials = Fixed();
  GSHeadObjectRequest head("dir/a b.txt");
  const HttpRequest built = head.MakeHttpRequest(credentials);
  // Built a second time because the canonical form is computed without Authorization, while the
  // signed request is still needed below. With the clock fixed, both builds carry the same date.
  HttpRequest unsigned_ = head.MakeHttpRequest(credentials);
  unsigned_.headers.Remove("Authorization");
  EXPECT_EQ(built.GetUrl().ToString(), "https://bkt.storage.test/dir/a%20b.txt");
  EXPECT_EQ(Header(built, "Host"), "bkt.storage.test");
  EXPECT_EQ(Header(built, "x-goog-date"), "20240101T000000Z");
  EXPECT_EQ(Header(built, "x-goog-project-id"), "proj-1");
  EXPECT_EQ(Header(built, "x-goog-content-sha256"), kEmptyHash);
  EXPECT_EQ(Header(built, "Content-Length"), "0");
  std::string signedHeaders;
  // The empty line after the path stands for the empty query string.
  EXPECT_EQ(CloudUtil::GetCanonicalRequest(unsigned_, kEmptyHash, signedHeaders),
            "HEAD\n/dir/a%20b.txt\n\ncontent-length:0\nhost:bkt.storage.test\n"
            "x-goog-content-sha256:" +
                kEmptyHash +
                "\nx-goog-date:20240101T000000Z\nx-goog-project-id:proj-1\n\n"
                "content-length;host;x-goog-content-sha256;x-goog-date;x-goog-project-id\n" +
                kEmptyHash);
  EXPECT_EQ(Header(built, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=GOOG1TESTID/20240101/nowhere-1/s3/aws4_request, "
            "SignedHeaders=content-length;host;x-goog-content-sha256;x-goog-date;"
            "x-goog-project-id, "
            "Signature=6d0b49e0333f1b21eca5cd40c7825cc68a368fcf7ff71fe63641ce6a3344d666");

  // The empty prefix is still sent, as "prefix=", and the limit of 1000 adds no parameter.
  GSListObjectsRequest root("", 1000, "/", "");
  const HttpRequest listing = root.MakeHttpRequest(credentials);
  EXPECT_EQ(listing.GetUrl().PathAndQuery(), "/?delimiter=%2F&list-type=2&prefix=");
  EXPECT_EQ(Signature(listing), "d5d54c100aa4d2ba30e0a3d465c539e0f662b3f118da7a8b07012aa561e56033");

  const std::vector<std::string> reference =
      ReferenceSignatures({&built, &listing}, {"x-goog-", "x-goog-"});
  ASSERT_EQ(reference.size(), 2u);
  EXPECT_EQ(reference[0], Signature(built));
  EXPECT_EQ(reference[1], Signature(listing));
}

TEST_F(GSRequestTest, PathsQueriesAndAddressing) {
  struct Case {
    const char* bucket;
    const char* key;
    const char* url;
  };
  // Keys are encoded byte by byte: the two UTF-8 bytes C3 A9 become %C3%A9. Slashes stay as
  // separators, and a plus becomes %2B.
  const Case cases[] = {
      {"bkt", "a b+c%?#", "https://bkt.storage.test/a%20b%2Bc%25%3F%23"},
      {"bkt", "dir/\xc3\xa9", "https://bkt.storage.test/dir/%C3%A9"},
      {"bkt", "", "https://bkt.storage.test/"},
      // No bucket: path style on the endpoint itself.
      {"", "", "https://storage.test/"},
      {"", "k/x", "https://storage.test/k/x"},
      {"bkt", "-._~/Az09", "https://bkt.storage.test/-._~/Az09"},
  };
  std::vector<HttpRequest> built;
  for (const Case& c : cases) {
    PlainRequest request(c.key);
    built.push_back(request.MakeHttpRequest(Fixed(c.bucket)));
    EXPECT_EQ(GSRequest::BuildUrl(Fixed(c.bucket), c.key), c.url) << c.key;
    EXPECT_EQ(built.back().GetUrl().ToString(), c.url) << c.key;
  }
  // An empty key still has to give the path "/" in the canonical request; the six characters
  // compared are the method line and the path line.
  std::string signedHeaders;
  EXPECT_EQ(CloudUtil::GetCanonicalRequest(built[2], kEmptyHash, signedHeaders).substr(0, 6),
            "GET\n/\n");

  // Parameters are kept sorted by byte value whatever the order of adding, so "Upper" comes before
  // "delimiter": U is 0x55, d is 0x64.
  PlainRequest request("k");
  request.AddQueryParam("prefix", "a b/");
  request.AddQueryParam("delimiter", "/");
  request.AddQueryParam("Upper", "1");
  ASSERT_EQ(request.query.size(), 3u);
  EXPECT_EQ(request.query[0].first, "Upper");
  EXPECT_EQ(request.query[1].first, "delimiter");
  // One removal must leave nothing of a name that was added twice, and removing an unknown name
  // must change nothing, hence the size of 3 again.
  request.AddQueryParam("marker", "1");
  request.AddQueryParam("marker", "2");
  request.RemoveQueryParam("marker");
  request.RemoveQueryParam("absent");
  EXPECT_EQ(request.query.size(), 3u);
  const HttpRequest withQuery = request.MakeHttpRequest(Fixed());
  EXPECT_EQ(withQuery.GetUrl().PathAndQuery(), "/k?Upper=1&delimiter=%2F&prefix=a%20b%2F");

  // The pointers are taken only now that the vector has stopped growing, since push_back may move
  // its elements. The list skips built[2], so reference[2] belongs to built[3].
  const std::vector<std::string> reference = ReferenceSignatures(
      {&built[0], &built[1], &built[3], &withQuery}, {"x-goog-", "x-goog-", "x-goog-", "x-goog-"});
  ASSERT_EQ(reference.size(), 4u);
  EXPECT_EQ(reference[0], Signature(built[0]));
  EXPECT_EQ(reference[1], Signature(built[1]));
  EXPECT_EQ(reference[2], Signature(built[3]));
  EXPECT_EQ(reference[3], Signature(withQuery));
}

TEST_F(GSRequestTest, HeaderFamiliesRangesAndOwnHeaders) {
  const GSCredentials credentials = Fixed();
  // Uploads use the x-amz- family throughout, and the checks below make sure that no x-goog-
  // header is mixed in.
  GSPutObjectRequest put("k", ByteVector("hello", 5), CloudMetadataMap{{"mode", "33188"}});
  const HttpRequest upload = put.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(upload, "x-amz-meta-mode"), "33188");
  EXPECT_EQ(Header(upload, "x-amz-date"), "20240101T000000Z");
  EXPECT_EQ(Header(upload, "x-amz-content-sha256"), CloudUtil::Sha256Hex("hello", 5));
  EXPECT_EQ(Header(upload, "x-goog-project-id"), "<none>");
  EXPECT_EQ(Header(upload, "x-amz-project-id"), "<none>");
  EXPECT_EQ(Header(upload, "x-goog-date"), "<none>");
  EXPECT_EQ(Header(upload, "Content-Length"), "5");
  // The comma and space at the end of the pattern prove that x-amz-meta-mode is the last signed
  // header.
  EXPECT_NE(Header(upload, "Authorization")
                .find("SignedHeaders=content-length;content-type;host;x-amz-content-sha256;"
                      "x-amz-date;x-amz-meta-mode, "),
            std::string::npos);
  EXPECT_EQ(put.data.size(), 5u) << "the request keeps its bytes for the next attempt";
  EXPECT_EQ(put.MakeHttpRequest(credentials).GetBody().size(), 5u);

  // The range end is inclusive: offset 100 and length 50 give 100 + 50 - 1 = 149. A length of 0
  // sends no Range at all, even with an offset of 100.
  GSGetObjectRequest ranged("k", 100, 50);
  EXPECT_EQ(Header(ranged.MakeHttpRequest(credentials), "Range"), "bytes=100-149");
  GSGetObjectRequest whole("k", 100, 0);
  EXPECT_EQ(Header(whole.MakeHttpRequest(credentials), "Range"), "<none>");

  // An own date header replaces the computed one, and the signature is
  // made for what is sent.
  PlainRequest dated("k");
  dated.SetHeader("x-goog-date", "20231231T235959Z");
  // Unlike the date, an own Content-Length does not survive: the empty body makes it 0. The
  // credential scope below follows the overridden date, not the clock.
  dated.SetHeader("Content-Length", "99");
  const HttpRequest redated = dated.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(redated, "x-goog-date"), "20231231T235959Z");
  EXPECT_EQ(Header(redated, "Content-Length"), "0");
  EXPECT_NE(Header(redated, "Authorization").find("Credential=GOOG1TESTID/20231231/"),
            std::string::npos);

  // The source bucket comes from the credentials, and the source key is encoded as in a URL, with
  // its slashes kept.
  GSCopyObjectRequest copy("dst", "dir/a b.txt");
  const HttpRequest copied = copy.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(copied, "x-amz-copy-source"), "/bkt/dir/a%20b.txt");
  EXPECT_EQ(Header(copied, "x-goog-project-id"), "<none>");

  const HttpRequest rangedBuilt = ranged.MakeHttpRequest(credentials);
  const std::vector<std::string> reference = ReferenceSignatures(
      {&upload, &rangedBuilt, &redated, &copied}, {"x-amz-", "x-goog-", "x-goog-", "x-amz-"});
  ASSERT_EQ(reference.size(), 4u);
  EXPECT_EQ(reference[0], Signature(upload));
  EXPECT_EQ(reference[1], Signature(rangedBuilt));
  EXPECT_EQ(reference[2], Signature(redated));
  EXPECT_EQ(reference[3], Signature(copied));

  // The date is read when the request is built.
  CloudUtil::SetWallClock([] { return int64_t{1704067201}; });
  // This request object was already built once under the earlier clock, so a date one second later
  // shows that nothing was cached.
  EXPECT_EQ(Header(whole.MakeHttpRequest(credentials), "x-goog-date"), "20240101T000001Z");
}

// The bytes C3 89 are a capital E with an acute accent and must stay as they are; folding them
// would give C3 A9.
TEST(GSToLowerTest, FoldsAsciiLettersOnly) {
  EXPECT_EQ(CloudUtil::ToLower("X-Goog-Meta-\xc3\x89Z09"), "x-goog-meta-\xc3\x89z09");
}

}  // namespace gs_request_test
