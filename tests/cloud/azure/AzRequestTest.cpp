// The request base: both URL forms, the SAS token, the service headers and
// the Shared Key string to sign, on requests built without sending them.
#include "cloud/azure/requests/AzRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/azure/AzCredentials.h"
#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"
#include "cloud/azure/requests/AzSetBlobMetadataRequest.h"
#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"
#include "net/http/HttpHeaderMap.h"

namespace {

// Mon, 01 Jan 2024 00:00:00 GMT.
constexpr int64_t kTime = 1704067200;

// Captures nothing, so its address can be handed to SetWallClock. With the time pinned, the date
// header and the signature over it can be compared with literals.
int64_t FixedClock() {
  return kTime;
}

// Starts out with account key signing. Tests that need a token, no authentication or another
// container change the returned copy before they build.
AzCredentials Credentials(const std::string& endpoint, const std::string& proto = "https") {
  AzCredentials credentials;
  credentials.account = "acct1";
  credentials.container = "photos";
  credentials.endpoint = endpoint;
  credentials.proto = proto;
  credentials.auth_type = AzCredentials::kAuthAccountKey;
  credentials.key = Secrets::String(std::string("dGWdrMubsH8pLUMoVQO7Hhf6"));
  return credentials;
}

// Adds nothing of its own to what BuildHttpRequest produces, so a header or query pair seen on the
// result comes from the base class or from the test. The body is kept as a member, which lets one
// object be built repeatedly.
class PlainRequest : public AzRequest {
 public:
  PlainRequest(std::string blobPath, HttpRequestType method = HttpRequestType::GET,
               ByteVector body = ByteVector())
      : AzRequest(std::move(blobPath)), method_(method), body_(std::move(body)) {}
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override {
    return BuildHttpRequest(method_, body_, credentials);
  }
  bool ProcessResponse(const HttpServerResponse&) override { return true; }

 private:
  HttpRequestType method_;
  ByteVector body_;
};

// The marker separates an absent header from one sent with an empty value, which would come back
// as "".
std::string Header(const HttpRequest& request, const std::string& name) {
  const std::string* value = request.headers.Find(name);
  return value != nullptr ? *value : std::string("<none>");
}

class AzRequestTest : public testing::Test {
 protected:
  void SetUp() override { CloudUtil::SetWallClock(&FixedClock); }
  // The clock is set through a static call and would outlast the fixture, so it is cleared here to
  // keep the fixed time out of later tests.
  void TearDown() override { CloudUtil::SetWallClock(nullptr); }
};

TEST_F(AzRequestTest, MetadataRequestOnThePublicEndpointSignsAsPublished) {
  AzSetBlobMetadataRequest request("dir/a.txt", {{"color", "red"}});
  const AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  const HttpRequest built = request.MakeHttpRequest(credentials);
  // The slash inside the blob name is escaped to %2F, while the one between container and blob
  // stays a separator. The display form below puts "secret" in place of the account and leaves out
  // the query.
  EXPECT_EQ(built.GetUrl().ToString(),
            "https://acct1.blob.core.windows.net/photos/dir%2Fa.txt?comp=metadata");
  EXPECT_EQ(built.GetDisplay(), "https://secret.blob.core.windows.net/photos/dir%2Fa.txt");
  // Twelve newlines are one that ends the method and eleven for the empty standard fields.
  // Content-Length is among the empty ones although the header itself is sent as "0": a zero
  // length is signed as an empty field.
  EXPECT_EQ(AzRequest::GetStringToSign(credentials, built),
            "PUT" + std::string(12, '\n') +
                "x-ms-date:Mon, 01 Jan 2024 00:00:00 GMT\nx-ms-meta-color:red\n"
                "x-ms-version:2018-03-28\n/acct1/photos/dir%2Fa.txt\ncomp:metadata");
  // This value depends on the fixed clock, the test key and the whole string checked above. A
  // change to any of these, even to the order of the signed lines, changes it.
  EXPECT_EQ(Header(built, "Authorization"),
            "SharedKey acct1:G0c/nnn9X8kDOm8BSwvu4xD8AdBEZqFs1QQx54hspbc=");
  EXPECT_EQ(Header(built, "Content-Length"), "0");
  EXPECT_EQ(Header(built, "Content-Type"), "<none>");
  EXPECT_EQ(Header(built, "If-Unmodified-Since"), "<none>");
}

// On the public endpoint the account is a host label; elsewhere it is the first path segment. The
// signed resource is "/" plus the account plus the URL path, so the path form names the account
// twice, as in /acct1/acct1/photos/x.
TEST_F(AzRequestTest, UrlForms) {
  struct Case {
    const char* endpoint;
    const char* container;
    const char* path;
    int32_t auth;
    const char* url;
    const char* display;
    const char* resource;
  };
  const Case cases[] = {
      // Any endpoint but the public one byte for byte is the path form.
      {"127.0.0.1:10000", "photos", "a b/c", AzCredentials::kAuthAccountKey,
       "http://127.0.0.1:10000/acct1/photos/a%20b%2Fc", "http://127.0.0.1:10000/secret/photos/a%20b%2Fc",
       "/acct1/acct1/photos/a%20b%2Fc"},
      {"BLOB.core.windows.net", "photos", "x", AzCredentials::kAuthAccountKey,
       // (the URL's host is kept lower-cased)
       "http://blob.core.windows.net/acct1/photos/x", "http://BLOB.core.windows.net/secret/photos/x",
       "/acct1/acct1/photos/x"},
      {"blob.core.windows.net", "", "x", AzCredentials::kAuthAccountKey,
       "http://acct1.blob.core.windows.net/x", "http://secret.blob.core.windows.net/x",
       "/acct1/x"},
      {"blob.core.windows.net", "photos", "", AzCredentials::kAuthAccountKey,
       "http://acct1.blob.core.windows.net/photos/", "http://secret.blob.core.windows.net/photos/",
       "/acct1/photos/"},
      // The token carries its "?"; the request's pairs follow it.
      {"blob.core.windows.net", "photos", "x", AzCredentials::kAuthSasToken,
       "http://acct1.blob.core.windows.net/photos/x?sv=x&sig=y",
       "http://secret.blob.core.windows.net/photos/x?secret", "/acct1/photos/x\nsig:y\nsv:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    AzCredentials credentials = Credentials(c.endpoint, "http");
    credentials.container = c.container;
    credentials.auth_type = c.auth;
    // The token is set for the account key cases too, so their expected URLs also show that it
    // stays out unless auth_type selects it.
    credentials.sas_token = Secrets::String(std::string("?sv=x&sig=y"));
    PlainRequest request(c.path);
    const HttpRequest built = request.MakeHttpRequest(credentials);
    EXPECT_EQ(built.GetUrl().ToString(), c.url);
    EXPECT_EQ(built.GetDisplay(), c.display);
    // Computed for the token case as well, though no signature is sent there. The pairs are then
    // split out of the token and sorted by name: sig comes before sv, the reverse of their order
    // in the URL.
    EXPECT_EQ(AzRequest::GetCanonicalizedResource(credentials, built.GetUrl().GetPath(),
                                                  built.GetUrl().GetQueryParams()),
              c.resource);
    EXPECT_EQ(Header(built, "Authorization") != "<none>",
              c.auth == AzCredentials::kAuthAccountKey);
  }
}

TEST_F(AzRequestTest, SasTokenAloneAuthenticates) {
  AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  credentials.auth_type = AzCredentials::kAuthSasToken;
  credentials.sas_token = Secrets::String(std::string("?sv=x&sig=y"));
  AzSetBlobMetadataRequest request("a", {});
  const HttpRequest built = request.MakeHttpRequest(credentials);
  // The token opens the query and comp=metadata is joined with "&", because the token already
  // brought the "?". In the display form a single "secret" stands for the whole query.
  EXPECT_EQ(built.GetUrl().PathAndQuery(), "/photos/a?sv=x&sig=y&comp=metadata");
  EXPECT_EQ(built.GetDisplay(), "https://secret.blob.core.windows.net/photos/a?secret");
  EXPECT_EQ(Header(built, "Authorization"), "<none>");

  // Key and token are both still filled in here. The switch to kAuthNone alone must keep them out
  // of the URL and the headers.
  credentials.auth_type = AzCredentials::kAuthNone;
  const HttpRequest open = request.MakeHttpRequest(credentials);
  EXPECT_EQ(open.GetUrl().PathAndQuery(), "/photos/a?comp=metadata");
  EXPECT_EQ(Header(open, "Authorization"), "<none>");
}

// The container is read from the credentials at build time, so one request object gives both URLs.
// With an empty container the path shrinks to "/"; with one set, the empty blob name leaves a
// trailing slash.
TEST_F(AzRequestTest, ContainerRequestWithoutContainerAddressesTheAccount) {
  AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  credentials.container.clear();
  AzGetContainerPropertiesRequest request;
  EXPECT_EQ(request.MakeHttpRequest(credentials).GetUrl().ToString(),
            "https://acct1.blob.core.windows.net/?restype=container");
  credentials.container = "photos";
  const HttpRequest built = request.MakeHttpRequest(credentials);
  EXPECT_EQ(built.GetUrl().ToString(),
            "https://acct1.blob.core.windows.net/photos/?restype=container");
  EXPECT_EQ(built.GetMethod(), HttpRequestType::HEAD);
}

TEST_F(AzRequestTest, ConditionTimeHeader) {
  const AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  // Zero is a real condition time, the epoch, and must produce the header. The value for "no
  // condition" is -1, checked at the end, so a test for non-zero in the request would break this
  // case.
  AzSetBlobMetadataRequest epoch("a", {}, 0);
  const HttpRequest built = epoch.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(built, "If-Unmodified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The tenth standard line of the string to sign.
  EXPECT_EQ(AzRequest::GetStringToSign(credentials, built).substr(0, 24),
            "PUT" + std::string(10, '\n') + "Thu, 01 Jan");
  AzSetBlobMetadataRequest none("a", {}, -1);
  EXPECT_EQ(Header(none.MakeHttpRequest(credentials), "If-Unmodified-Since"), "<none>");
}

TEST_F(AzRequestTest, BodyRangeAndOwnHeaders) {
  const AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  PlainRequest request("f", HttpRequestType::PUT, ByteVector("0123456789", 10));
  // A Content-Type set by the caller does not survive when there is a body: the build replaces it
  // with application/octet-stream, and that replaced value is also the one signed.
  request.SetHeader("Content-Type", "text/plain");
  // The Range header names the last byte inclusively: offset 100 with length 50 ends at 100 + 50 -
  // 1 = 149.
  request.range_offset = 100;
  request.range_length = 50;
  const HttpRequest built = request.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(built, "Content-Length"), "10");
  EXPECT_EQ(Header(built, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(built, "Range"), "bytes=100-149");
  EXPECT_EQ(Header(built, "x-ms-version"), "2018-03-28");
  EXPECT_EQ(Header(built, "x-ms-date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  // Cut before the first x-ms- line, which leaves the method and the eleven standard fields.
  // Length is the third field, type the fifth and range the eleventh; the date field stays empty
  // because x-ms-date carries the time.
  const std::string toSign = AzRequest::GetStringToSign(credentials, built);
  EXPECT_EQ(toSign.substr(0, toSign.find("x-ms-")),
            "PUT\n\n\n10\n\napplication/octet-stream\n\n\n\n\n\nbytes=100-149\n");
  PlainRequest whole("f");
  EXPECT_EQ(Header(whole.MakeHttpRequest(credentials), "Range"), "<none>");
}

TEST_F(AzRequestTest, QueryPairsRepeatedAndCapitalised) {
  const AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  PlainRequest request("f");
  request.AddQueryParam("blockId", "a+b/c=");
  request.AddQueryParam("comp", "block");
  // Adding a name again replaces its value and keeps its first position, so blockId still precedes
  // comp. The pair with an empty name that follows is ignored.
  request.AddQueryParam("blockId", "later");
  request.AddQueryParam("", "dropped");
  const HttpRequest built = request.MakeHttpRequest(credentials);
  EXPECT_EQ(built.GetUrl().PathAndQuery(), "/photos/f?blockId=later&comp=block");
  // Names are lower-cased in the signed resource, whereas the URL keeps the spelling the caller
  // gave.
  EXPECT_EQ(AzRequest::GetCanonicalizedResource(credentials, built.GetUrl().GetPath(),
                                                built.GetUrl().GetQueryParams()),
            "/acct1/photos/f\nblockid:later\ncomp:block");
  request.RemoveQueryParam("blockId");
  EXPECT_EQ(request.MakeHttpRequest(credentials).GetUrl().PathAndQuery(), "/photos/f?comp=block");
}

// The service lower-cases the names and orders the lines by name; ordering
// whole lines puts "x-ms-meta-a-b" first and gets 403.
TEST_F(AzRequestTest, CanonicalizedHeadersByLowerCasedName) {
  // '-' sorts before ':' in ASCII, which is why comparing whole lines differs from comparing
  // names. The set also covers a value whose trailing space is kept, a prefix in capitals, and
  // "x-ms", which lacks the final dash of the prefix and is left out.
  HttpHeaderMap headers;
  headers.Set("x-ms-meta-a-b", "1");
  headers.Set("x-ms-meta-a", "2");
  headers.Set("x-ms-meta-Color", "Red ");
  headers.Set("X-MS-Version", "2018-03-28");
  headers.Set("x-ms", "short");
  headers.Set("Content-Type", "text/plain");
  EXPECT_EQ(AzRequest::GetCanonicalizedHeaders(headers),
            "x-ms-meta-a:2\nx-ms-meta-a-b:1\nx-ms-meta-color:Red \nx-ms-version:2018-03-28\n");
}

TEST_F(AzRequestTest, DateIsReadWhenBuilt) {
  const AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  PlainRequest request("f");
  const HttpRequest first = request.MakeHttpRequest(credentials);
  // Moves the clock between two builds of one object. The date must be taken anew in each, so the
  // second reads 61 seconds later and its signature differs.
  CloudUtil::SetWallClock([] { return kTime + 61; });
  const HttpRequest second = request.MakeHttpRequest(credentials);
  EXPECT_EQ(Header(second, "x-ms-date"), "Mon, 01 Jan 2024 00:01:01 GMT");
  EXPECT_NE(Header(first, "Authorization"), Header(second, "Authorization"));
}

// A key that is not Base64 signs with an empty key; building never fails.
TEST_F(AzRequestTest, KeyThatIsNotBase64StillBuilds) {
  AzCredentials credentials = Credentials(CloudEndpoints::kAzureBlob);
  credentials.key = Secrets::String(std::string("***"));
  PlainRequest request("f");
  // rfind with position 0 can match only at the start, so a result of 0 means the header begins
  // with this prefix. The signature after it is not compared.
  EXPECT_EQ(Header(request.MakeHttpRequest(credentials), "Authorization").rfind("SharedKey acct1:", 0),
            0u);
}

}  // namespace
