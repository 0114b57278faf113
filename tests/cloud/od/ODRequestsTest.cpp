// The Graph requests as they leave the agent: URLs with the site and drive
// ids (and names in the display URL), query keys encoded, bearer tokens only
// to Graph, ranges, and the JSON and form bodies byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/od/ODCredentials.h"
#include "cloud/od/requests/ODCopyDriveItemRequest.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODDeleteDriveItemRequest.h"
#include "cloud/od/requests/ODDownloadRequest.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/od/requests/ODMoveDriveItemRequest.h"
#include "cloud/od/requests/ODPutDriveItemRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODUploadRangeRequest.h"
#include "support/LogCapture.h"

namespace {

const std::string kBase = "http://127.0.0.1:8080/v1.0";
const std::string kSelect = "%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile";

ODCredentials Resolved() {
  ODCredentials credentials;
  credentials.tenant_id = "t1";
  credentials.root_name = "Finance";
  credentials.drive_name = "Documents";
  credentials.endpoint = "127.0.0.1:8080/v1.0";
  credentials.proto = "http";
  credentials.auth_type = ODCredentials::kAuthSecret;
  credentials.access_token = Secrets::String(std::string("tok"));
  credentials.client_id = "c";
  credentials.client_secret = Secrets::String(std::string("a+b/=&%"));
  credentials.site_id = "S";
  credentials.drive_id = "D";
  return credentials;
}

std::string Header(const HttpRequest& request, const char* name) {
  const std::string* value = request.headers.Find(name);
  return value != nullptr ? *value : "<none>";
}

std::string Body(const HttpRequest& request) {
  const ByteVector& body = request.GetBody();
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

struct UrlCase {
  const char* name;
  std::function<std::shared_ptr<ODRequest>()> make;
  HttpRequestType method;
  std::string url;
};

TEST(ODRequestsTest, GraphUrlsAddressItemsByPathUnderTheResolvedIds) {
  const std::vector<UrlCase> cases = {
      {"metadata", [] { return std::make_shared<ODGetDriveItemMetadataRequest>("Reports/Q1 plan.txt"); },
       HttpRequestType::GET, kBase + "/sites/S/drives/D/root:/Reports%2FQ1%20plan.txt?" + kSelect},
      {"root metadata", [] { return std::make_shared<ODGetDriveItemMetadataRequest>(""); },
       HttpRequestType::GET, kBase + "/sites/S/drives/D/root?" + kSelect},
      {"trailing slashes", [] { return std::make_shared<ODGetDriveItemMetadataRequest>("a/b//"); },
       HttpRequestType::GET, kBase + "/sites/S/drives/D/root:/a%2Fb?" + kSelect},
      {"root children", [] { return std::make_shared<ODListDriveItemsRequest>("", 5000, ""); },
       HttpRequestType::GET, kBase + "/sites/S/drives/D/root/children?%24top=5000&" + kSelect},
      {"children with token",
       [] { return std::make_shared<ODListDriveItemsRequest>("a/b", 5000, "p2"); },
       HttpRequestType::GET,
       kBase + "/sites/S/drives/D/root:/a%2Fb:/children?%24top=5000&%24skiptoken=p2&" + kSelect},
      {"all children", [] { return std::make_shared<ODListDriveItemsRequest>("a", -1, ""); },
       HttpRequestType::GET, kBase + "/sites/S/drives/D/root:/a:/children?" + kSelect},
      {"location", [] { return std::make_shared<ODGetDriveItemLocationRequest>("A/B/c.txt"); },
       HttpRequestType::GET, kBase + "/sites/S/drives/D/root:/A%2FB%2Fc.txt:/content"},
      {"delete", [] { return std::make_shared<ODDeleteDriveItemRequest>("A/B/c.txt"); },
       HttpRequestType::DELETE, kBase + "/sites/S/drives/D/root:/A%2FB%2Fc.txt"},
      {"set times", [] { return std::make_shared<ODSetDriveItemMetadataRequest>("x", 1, -1); },
       HttpRequestType::PATCH, kBase + "/sites/S/drives/D/root:/x"},
      {"create folder",
       [] { return std::make_shared<ODCreateDriveItemRequest>("A/B", "Reports", 2, -1, -1); },
       HttpRequestType::POST,
       kBase + "/sites/S/drives/D/root:/A%2FB:/children?%40microsoft.graph.conflictBehavior=fail"},
      {"create file in root",
       [] { return std::make_shared<ODCreateDriveItemRequest>("", "e.txt", 1, -1, -1); },
       HttpRequestType::POST,
       kBase + "/sites/S/drives/D/root/children?%40microsoft.graph.conflictBehavior=replace"},
      {"put", [] { return std::make_shared<ODPutDriveItemRequest>("x", ByteVector()); },
       HttpRequestType::PUT,
       kBase + "/sites/S/drives/D/root:/x:/content?%40microsoft.graph.conflictBehavior=replace"},
      {"upload session",
       [] { return std::make_shared<ODCreateUploadSessionRequest>("A/B/big.bin"); },
       HttpRequestType::POST, kBase + "/sites/S/drives/D/root:/A%2FB%2Fbig.bin:/createUploadSession"},
      {"copy", [] { return std::make_shared<ODCopyDriveItemRequest>("a", "b", ""); },
       HttpRequestType::POST, kBase + "/sites/S/drives/D/root:/a:/copy"},
      {"sites", [] { return std::make_shared<ODListSitesRequest>(-1, ""); }, HttpRequestType::GET,
       kBase + "/sites?%24select=id%2Cname%2CdisplayName"},
      {"sites page", [] { return std::make_shared<ODListSitesRequest>(4096, "n"); },
       HttpRequestType::GET, kBase + "/sites?%24top=4096&%24skiptoken=n&%24select=id%2Cname%2CdisplayName"},
      {"drives", [] { return std::make_shared<ODListDrivesRequest>(); }, HttpRequestType::GET,
       kBase + "/sites/S/drives?%24select=id%2Cname%2ClastModifiedDateTime%2Cquota"},
  };
  const ODCredentials credentials = Resolved();
  for (const UrlCase& test : cases) {
    SCOPED_TRACE(test.name);
    const HttpRequest request = test.make()->MakeHttpRequest(credentials);
    EXPECT_EQ(request.GetUrl().ToString(), test.url);
    EXPECT_EQ(request.GetMethod(), test.method);
    EXPECT_EQ(Header(request, "Authorization"), "bearer tok");
  }
}

TEST(ODRequestsTest, DisplayNamesTheSiteAndDriveAndUnresolvedIdsLeaveTheirSegmentsOut) {
  ODCredentials credentials = Resolved();
  ODGetDriveItemMetadataRequest metadata("Reports/Q1 plan.txt");
  EXPECT_EQ(metadata.MakeHttpRequest(credentials).GetDisplay(),
            kBase + "/sites/Finance/drives/Documents/root:/Reports%2FQ1%20plan.txt");
  credentials.site_id.clear();
  credentials.drive_id.clear();
  const HttpRequest unresolved = metadata.MakeHttpRequest(credentials);
  EXPECT_EQ(unresolved.GetUrl().ToString(), kBase + ":/Reports%2FQ1%20plan.txt?" + kSelect);
  EXPECT_EQ(unresolved.GetDisplay(), kBase + ":/Reports%2FQ1%20plan.txt");
  EXPECT_EQ(ODListDrivesRequest().MakeHttpRequest(credentials).GetUrl().ToString(),
            kBase + "/drives?%24select=id%2Cname%2ClastModifiedDateTime%2Cquota");
  credentials.access_token = Secrets::String();
  EXPECT_EQ(Header(metadata.MakeHttpRequest(credentials), "Authorization"), "<none>");
}

TEST(ODRequestsTest, ServiceUrlsGoOutUnchangedWithoutTokenAndAreNamedWithoutQuery) {
  const std::string url = "https://dl.example:8443/items/7?tempauth=capability&x=1";
  ODDownloadRequest download(url, 1000, 100);
  const HttpRequest request = download.MakeHttpRequest(Resolved());
  EXPECT_EQ(request.GetUrl().ToString(), url);
  EXPECT_EQ(Header(request, "Authorization"), "<none>");
  EXPECT_EQ(Header(request, "Range"), "bytes=1000-1099");
  EXPECT_EQ(request.GetDisplay(), "https://dl.example:8443/items/7");
  EXPECT_TRUE(request.hide_query);
  EXPECT_EQ(Header(ODDownloadRequest(url, 0, 0).MakeHttpRequest(Resolved()), "Range"), "<none>");

  struct RangeCase {
    int64_t offset;
    size_t length;
    int64_t total;
    std::string contentRange;
  };
  const std::vector<RangeCase> ranges = {{0, 100, 250, "bytes 0-99/250"},
                                         {100, 100, 250, "bytes 100-199/250"},
                                         {200, 50, 250, "bytes 200-249/250"},
                                         {0, 100, -1, "bytes 0-99"},
                                         {0, 0, 250, "<none>"}};
  for (const RangeCase& range : ranges) {
    SCOPED_TRACE(range.contentRange);
    ODUploadRangeRequest upload(url, range.offset, ByteVector(std::string(range.length, 'x').data(), range.length),
                                range.total);
    const HttpRequest put = upload.MakeHttpRequest(Resolved());
    EXPECT_EQ(put.GetMethod(), HttpRequestType::PUT);
    EXPECT_EQ(Header(put, "Content-Range"), range.contentRange);
    EXPECT_EQ(Header(put, "Authorization"), "<none>");
    EXPECT_EQ(Body(put).size(), range.length);
  }
  for (auto request : std::vector<std::shared_ptr<ODPreAuthRequest>>{
           std::make_shared<ODGetUploadSessionStatusRequest>(url),
           std::make_shared<ODUploadRangeRequest>(url, 0, ByteVector("a", 1), 1)}) {
    EXPECT_EQ(Header(request->MakeHttpRequest(Resolved()), "Authorization"), "<none>");
  }
}

TEST(ODRequestsTest, JsonBodiesByteForByte) {
  const ODCredentials credentials = Resolved();
  struct BodyCase {
    const char* name;
    std::function<HttpRequest()> make;
    std::string body;
  };
  const std::vector<BodyCase> cases = {
      {"mtime alone", [&] { return ODSetDriveItemMetadataRequest("x", 100, -1).MakeHttpRequest(credentials); },
       R"({"fileSystemInfo":{"lastModifiedDateTime":"1970-01-01T00:01:40.0000000Z"}})"},
      {"both times", [&] { return ODSetDriveItemMetadataRequest("x", 100, 200).MakeHttpRequest(credentials); },
       R"({"fileSystemInfo":{"createdDateTime":"1970-01-01T00:03:20.0000000Z",)"
       R"("lastModifiedDateTime":"1970-01-01T00:01:40.0000000Z"}})"},
      {"no time", [&] { return ODSetDriveItemMetadataRequest("x", -1, -1).MakeHttpRequest(credentials); },
       "{}"},
      {"folder", [&] { return ODCreateDriveItemRequest("A/B", "Reports", 2, -1, -1).MakeHttpRequest(credentials); },
       R"({"folder":{},"name":"Reports"})"},
      {"empty file at the epoch",
       [&] { return ODCreateDriveItemRequest("", "e.txt", 1, 0, -1).MakeHttpRequest(credentials); },
       R"({"file":{},"fileSystemInfo":{"lastModifiedDateTime":"1970-01-01T00:00:00.0000000Z"},"name":"e.txt"})"},
      {"upload session", [&] { return ODCreateUploadSessionRequest("b").MakeHttpRequest(credentials); },
       R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})"},
      {"move into a folder", [&] { return ODMoveDriveItemRequest("a", "A/B", "x.txt").MakeHttpRequest(credentials); },
       R"({"name":"x.txt","parentReference":{"driveId":"D","path":"A/B"}})"},
      {"move into the root", [&] { return ODMoveDriveItemRequest("A/a", "/", "y").MakeHttpRequest(credentials); },
       R"({"name":"y","parentReference":{"driveId":"D","path":"/"}})"},
      {"rename only", [&] { return ODMoveDriveItemRequest("a", "", "z").MakeHttpRequest(credentials); },
       R"({"name":"z"})"},
      {"copy without a name", [&] { return ODCopyDriveItemRequest("a", "A", "").MakeHttpRequest(credentials); },
       R"({"parentReference":{"driveId":"D","path":"A"}})"},
  };
  for (const BodyCase& test : cases) {
    SCOPED_TRACE(test.name);
    const HttpRequest request = test.make();
    EXPECT_EQ(Body(request), test.body);
    EXPECT_EQ(Header(request, "Content-Type"), "application/json");
  }
}

TEST(ODRequestsTest, TokenFormCarriesNoGraphTokenAndOnlyAPlainTenant) {
  ODCredentials credentials = Resolved();
  ODGetAccessTokenRequest token;
  const HttpRequest request = token.MakeHttpRequest(credentials);
  EXPECT_EQ(request.GetUrl().ToString(), "https://login.microsoftonline.com/t1/oauth2/v2.0/token");
  EXPECT_EQ(request.GetMethod(), HttpRequestType::POST);
  EXPECT_EQ(Body(request),
            "client_id=c&client_secret=a%2Bb%2F%3D%26%25&scope=https%3A%2F%2Fgraph.microsoft.com"
            "%2F.default&grant_type=client_credentials");
  EXPECT_EQ(Header(request, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(request, "Authorization"), "<none>");
  EXPECT_TRUE(request.hide_response_body);

  struct TenantCase {
    std::string tenant;
    bool allowed;
  };
  for (const TenantCase& test : std::vector<TenantCase>{{"t1", true},
                                                        {"contoso.onmicrosoft.com", true},
                                                        {"0a1b-2c", true},
                                                        {"t1/../x", false},
                                                        {"..", false},
                                                        {"t1?x=1", false},
                                                        {"t 1", false},
                                                        {"", false}}) {
    SCOPED_TRACE(test.tenant);
    EXPECT_EQ(ODGetAccessTokenRequest::IsTenantAllowed(test.tenant), test.allowed);
    credentials.tenant_id = test.tenant;
    const std::string url = token.MakeHttpRequest(credentials).GetUrl().ToString();
    EXPECT_EQ(url.find("/../") == std::string::npos && url.find("x=1") == std::string::npos, true);
  }
}

TEST(ODRequestsTest, ServiceUrlsAreFollowedOverHttpsOrToLoopbackOnly) {
  struct UrlCase {
    std::string url;
    bool followed;
    std::string logged;
  };
  for (const UrlCase& test : std::vector<UrlCase>{
           {"https://dl.example/a/b?tempauth=x", true, "https://dl.example/a/b"},
           {"http://127.0.0.1:8080/up/1?tempauth=x", true, "http://127.0.0.1:8080/up/1"},
           {"http://localhost/x", true, "http://localhost/x"},
           {"http://dl.example/a?tempauth=x", false, "http://dl.example/a"},
           {"ftp://dl.example/a", false, "ftp://dl.example/a"},
           {"", false, "<unreadable url>"}}) {
    SCOPED_TRACE(test.url);
    EXPECT_EQ(IsFollowableServiceUrl(test.url), test.followed);
    EXPECT_EQ(ServiceUrlForLog(test.url), test.logged);
  }
}

TEST(ODRequestsTest, ExpectedRangeTexts) {
  struct RangeText {
    std::string text;
    uint64_t first;
    uint64_t last;
  };
  // The texts are the service's: a bad one is read as far as it goes, and is
  // no broken invariant of ours.
  LogCapture log;
  for (const RangeText& test : std::vector<RangeText>{{"26-", 26, 0},
                                                      {"26-99", 26, 99},
                                                      {"26", 26, 0},
                                                      {"", 0, 0},
                                                      {"1-2-3", 1, 2},
                                                      {"abc-12", 0, 12}}) {
    SCOPED_TRACE(test.text);
    const auto range = ODGetUploadSessionStatusResponse::ParseRange(test.text);
    EXPECT_EQ(range.first, test.first);
    EXPECT_EQ(range.second, test.last);
  }
  EXPECT_FALSE(log.Contains("assert failed"));
}

}  // namespace
