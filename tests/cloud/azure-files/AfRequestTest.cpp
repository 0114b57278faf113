// The request base: both URL forms, the SAS token, the service headers and
// the Shared Key signature of what is sent, recomputed by the Python signer
// written from the published rules.
#include "cloud/azure-files/requests/AfRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/util/CloudEndpoints.h"
#include "net/http/HttpHeaderMap.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/Base64.h"

namespace {

// Mon, 01 May 2023 10:20:30 GMT.
constexpr int64_t kTime = 1682936430;
// Same instant as kTime, which lies 37230 seconds after midnight: 10 * 3600 + 20 * 60 + 30. The
// expected strings to sign spell the date out again, so all of them change together.
constexpr const char* kDate = "Mon, 01 May 2023 10:20:30 GMT";

int64_t FixedClock() {
  return kTime;
}

// The endpoint chooses the URL form: the public suffix puts the account into the host, any other
// endpoint puts it into the path. Tests of SAS or of no authorization start from this and change
// auth_type.
AfCredentials Credentials(const std::string& endpoint, const std::string& proto = "https") {
  AfCredentials credentials;
  credentials.account = "acct";
  credentials.container = "s";
  credentials.endpoint = endpoint;
  credentials.proto = proto;
  credentials.auth_type = AfCredentials::kAuthAccountKey;
  credentials.key = Secrets::String(std::string(CloudEndpoints::kEmulatorAccountKey));
  return credentials;
}

// A request of the given method and body; the tests fill the base's parts.
class PlainRequest : public AfRequest {
 public:
  // The path is moved into the base before the members are set. With the defaults this is a GET
  // without a body.
  PlainRequest(std::string objectPath, HttpRequestType method = HttpRequestType::GET,
               ByteVector body = ByteVector())
      : AfRequest(std::move(objectPath)), method_(method), body_(std::move(body)) {}
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override {
    // Method and body are kept and passed again on each call, so one object can be built
    // repeatedly, with other credentials or at a later time.
    return BuildHttpRequest(method_, body_, credentials);
  }
  bool ProcessResponse(const HttpServerResponse&) override { return true; }

 private:
  HttpRequestType method_;
  ByteVector body_;
};

// The parts of a Put Range of length bytes at offset 0.
std::unique_ptr<PlainRequest> PutRange(const std::string& objectPath, size_t length) {
  auto request = std::make_unique<PlainRequest>(
      objectPath, HttpRequestType::PUT, ByteVector(std::string(length, 'x').data(), length));
  // Only the length is set. With the offset at 0, a length of 16 becomes "bytes=0-15", as the last
  // byte is included.
  request->range_length = length;
  request->AddQueryParam("comp", "range");
  request->SetHeader("x-ms-write", "update");
  return request;
}

std::string Header(const HttpRequest& request, const char* name) {
  const std::string* value = request.headers.Find(name);
  return value != nullptr ? *value : "<none>";
}

// The clock is shared by all requests of the process, so it is put back after each test, also
// after the one that installs a clock of its own.
class AfRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { AfRequest::SetClock(&FixedClock); }
  void TearDown() override { AfRequest::SetClock(nullptr); }
};

TEST_F(AfRequestTest, UrlsOfBothFormsHideTheAccount) {
  struct Case {
    const char* endpoint;
    const char* proto;
    const char* container;
    const char* path;
    const char* url;
    const char* display;
  };
  // The slash inside an object path is escaped as %2F, while the one after the share stays. An
  // empty path still ends in "/", and with an empty container as well only that slash remains. The
  // last case shows UTF-8 bytes escaped one by one and "~._-" left alone.
  const Case cases[] = {
      {"file.core.windows.net", "https", "s", "d/f x",
       "https://acct.file.core.windows.net/s/d%2Ff%20x",
       "https://secret.file.core.windows.net/s/d%2Ff%20x"},
      {"file.core.windows.net", "https", "s", "", "https://acct.file.core.windows.net/s/",
       "https://secret.file.core.windows.net/s/"},
      {"file.core.windows.net", "https", "", "", "https://acct.file.core.windows.net/",
       "https://secret.file.core.windows.net/"},
      // Only the public suffix exactly gives the account host.
      {"FILE.core.windows.net", "https", "s", "a", "https://FILE.core.windows.net/acct/s/a",
       "https://FILE.core.windows.net/secret/s/a"},
      {"127.0.0.1:10004", "http", "s", "d/f x", "http://127.0.0.1:10004/acct/s/d%2Ff%20x",
       "http://127.0.0.1:10004/secret/s/d%2Ff%20x"},
      {"127.0.0.1:10004", "http", "s", "\xC3\xA9~._-", "http://127.0.0.1:10004/acct/s/%C3%A9~._-",
       "http://127.0.0.1:10004/secret/s/%C3%A9~._-"},
  };
  for (const Case& c : cases) {
    AfCredentials credentials = Credentials(c.endpoint, c.proto);
    credentials.container = c.container;
    // The form for display comes first in the pair and the one to send second. Swapping them would
    // put the account into logs.
    const auto [display, url] = AfRequest::BuildUrls(c.path, credentials);
    EXPECT_EQ(url, c.url) << c.endpoint << " " << c.path;
    EXPECT_EQ(display, c.display) << c.endpoint << " " << c.path;
    PlainRequest request(c.path);
    const HttpRequest built = request.MakeHttpRequest(credentials);
    // Both sides pass through parsed_url, so only a real difference counts and not one of
    // notation. The exact text was compared above.
    EXPECT_EQ(built.GetUrl().ToString(), parsed_url(c.url).ToString());
    EXPECT_EQ(built.GetDisplay().find("acct"), std::string::npos) << built.GetDisplay();
  }
}

TEST_F(AfRequestTest, SasTokenComesBeforeTheRequestsOwnPairsAndIsNotShown) {
  AfCredentials credentials = Credentials(CloudEndpoints::kAzureFiles);
  credentials.auth_type = AfCredentials::kAuthSasToken;
  // As Azure's tools print it, with or without its "?".
  for (const char* sas : {"sv=2019-07-07&sig=XYZ", "?sv=2019-07-07&sig=XYZ"}) {
    // A "?" in front of the token is dropped, otherwise the URL would hold two. Both spellings
    // must give the same result.
    credentials.sas_token = Secrets::String(std::string(sas));
    const auto [display, url] = AfRequest::BuildUrls("a/b", credentials);
    EXPECT_EQ(url, "https://acct.file.core.windows.net/s/a%2Fb?sv=2019-07-07&sig=XYZ") << sas;
    // The whole query gives way to one word, so neither the signature nor the names of its fields
    // show.
    EXPECT_EQ(display, "https://secret.file.core.windows.net/s/a%2Fb?secret");
  }

  const auto request = PutRange("a/b", 16);
  const HttpRequest built = request->MakeHttpRequest(credentials);
  // The pairs of the token stay in their order and those of the request follow.
  EXPECT_EQ(built.GetUrl().PathAndQuery(), "/s/a%2Fb?sv=2019-07-07&sig=XYZ&comp=range");
  // The token in the URL is the authorization, so no Shared Key header may go with it.
  EXPECT_EQ(Header(built, "Authorization"), "<none>");
  const std::string& shown = built.GetDisplay();
  EXPECT_EQ(shown.find("XYZ"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("acct"), std::string::npos) << shown;
  // "?secret" has seven characters. The request's own comp=range is hidden along with the token.
  EXPECT_EQ(shown.substr(shown.size() - 7), "?secret") << shown;

  // Neither key nor token: sent bare, for the service to refuse.
  credentials.auth_type = AfCredentials::kAuthNone;
  // The credentials still hold a token, but auth_type alone decides whether it is used. As the
  // same request was built with the token before, this also shows that building does not add the
  // token to the request's own parameters.
  const HttpRequest bare = request->MakeHttpRequest(credentials);
  EXPECT_EQ(Header(bare, "Authorization"), "<none>");
  EXPECT_EQ(bare.GetUrl().PathAndQuery(), "/s/a%2Fb?comp=range");
}

TEST_F(AfRequestTest, StringToSignOfAPutRange) {
  const auto request = PutRange("a/b", 16);
  const AfCredentials credentials = Credentials(CloudEndpoints::kAzureFiles);
  const HttpRequest built = request->MakeHttpRequest(credentials);
  // Header values stand on fixed lines, and an absent one leaves its line empty, so each line end
  // counts. The ordinary date line is empty because x-ms-date carries the time. The resource is
  // "/acct" followed by the URL path, still escaped, and the query is written with a colon. No
  // line end follows the last line.
  EXPECT_EQ(AfRequest::GetStringToSign(credentials, built),
            "PUT\n\n\n16\n\napplication/octet-stream\n\n\n\n\n\nbytes=0-15\n"
            "x-ms-date:Mon, 01 May 2023 10:20:30 GMT\nx-ms-version:2019-07-07\n"
            "x-ms-write:update\n/acct/s/a%2Fb\ncomp:range");
  EXPECT_EQ(Header(built, "Content-Length"), "16");
  EXPECT_EQ(Header(built, "Range"), "bytes=0-15");
  // rfind from position 0 checks the beginning only. The signature itself is compared with the
  // reference signer further down.
  EXPECT_EQ(Header(built, "Authorization").rfind("SharedKey acct:", 0), 0u);
}

TEST_F(AfRequestTest, EmptyBodyHasZeroLengthUnsignedAndNoTypeOrRange) {
  PlainRequest request("f", HttpRequestType::HEAD);
  const AfCredentials credentials = Credentials("127.0.0.1:10004", "http");
  const HttpRequest built = request.MakeHttpRequest(credentials);
  // The length is sent as "0" but signed as an empty line. Signing the "0" would give another
  // signature.
  EXPECT_EQ(Header(built, "Content-Length"), "0");
  EXPECT_EQ(Header(built, "Content-Type"), "<none>");
  EXPECT_EQ(Header(built, "Range"), "<none>");
  EXPECT_EQ(Header(built, "x-ms-date"), kDate);
  EXPECT_EQ(Header(built, "x-ms-version"), "2019-07-07");
  // The path form: the URL path begins with the account, so it occurs twice.
  EXPECT_EQ(AfRequest::GetStringToSign(credentials, built),
            "HEAD\n\n\n\n\n\n\n\n\n\n\n\n"
            "x-ms-date:Mon, 01 May 2023 10:20:30 GMT\nx-ms-version:2019-07-07\n"
            "/acct/acct/s/f");
}

TEST_F(AfRequestTest, QueryNamesOnceWithTheLastValueAndLowerCasedWhenSigned) {
  PlainRequest request("");
  request.AddQueryParam("restype", "directory");
  request.AddQueryParam("Comp", "List");
  request.AddQueryParam("restype", "share");
  request.AddQueryParam("prefix", "a b/&");
  // Duplicates are merged only when the URL is built: four entries here become three pairs there.
  ASSERT_EQ(request.query_parameters.size(), 4u) << "the list keeps duplicates";
  const AfCredentials credentials = Credentials(CloudEndpoints::kAzureFiles);
  const HttpRequest built = request.MakeHttpRequest(credentials);
  // restype keeps the place of its first entry and takes the value of its last, "share". The
  // capital in "Comp" is kept in the URL, and the value "a b/&" is escaped.
  EXPECT_EQ(built.GetUrl().PathAndQuery(), "/s/?restype=share&Comp=List&prefix=a%20b%2F%26");
  // For signing, names are lower-cased and sorted, and values are taken unescaped, so
  // "a%20b%2F%26" is signed as "a b/&".
  EXPECT_EQ(AfRequest::GetCanonicalizedResource(credentials.account, built.GetUrl().GetPath(),
                                                built.GetUrl().GetQueryParams()),
            "/acct/s/\ncomp:List\nprefix:a b/&\nrestype:share");

  request.RemoveQueryParam("restype");
  request.RemoveQueryParam("comp");  // names compare exactly
  // Removing restype takes out both of its entries, and "comp" does not match "Comp": 4 - 2 = 2.
  ASSERT_EQ(request.query_parameters.size(), 2u);
  EXPECT_EQ(request.MakeHttpRequest(credentials).GetUrl().PathAndQuery(),
            "/s/?Comp=List&prefix=a%20b%2F%26");
}

// The service lower-cases every header name and orders the "x-ms-" lines by
// name: a name written with capitals is signed too, and "x-ms-meta-a" comes
// before "x-ms-meta-a-b" and both before "x-ms-meta-a1".
TEST_F(AfRequestTest, OwnHeadersOverrideAndMsHeadersAreCanonicalByLowerCaseName) {
  PlainRequest request("f");
  // A header set by the caller replaces the default of the same name, and the signature must cover
  // the value that is sent.
  request.SetHeader("x-ms-version", "2020-02-10");
  // The largest 64-bit value. Passing through a signed type would turn it into -1.
  request.SetHeader("x-ms-content-length", uint64_t{18446744073709551615u});
  request.SetHeader("X-Ms-Meta-Upper", "kept");
  request.SetHeader("x-ms-meta-a1", "3");
  request.SetHeader("x-ms-meta-a-b", "2");
  request.SetHeader("x-ms-meta-a", "1");
  request.SetHeader("x-ms-b", " spaced ");
  const HttpRequest built = request.MakeHttpRequest(Credentials(CloudEndpoints::kAzureFiles));
  EXPECT_EQ(Header(built, "x-ms-version"), "2020-02-10");
  EXPECT_EQ(Header(built, "x-ms-content-length"), "18446744073709551615");
  // Sorting by name is not the same as sorting whole lines: "-" and "1" come before ":", so sorted
  // lines would put "x-ms-meta-a:" after both longer names. The blanks around "spaced" stay as
  // they are.
  EXPECT_EQ(AfRequest::GetCanonicalizedHeaders(built.headers),
            "x-ms-b: spaced \nx-ms-content-length:18446744073709551615\n"
            "x-ms-date:Mon, 01 May 2023 10:20:30 GMT\nx-ms-meta-a:1\nx-ms-meta-a-b:2\n"
            "x-ms-meta-a1:3\nx-ms-meta-upper:kept\nx-ms-version:2020-02-10\n");
}

TEST_F(AfRequestTest, TimeHeaders) {
  PlainRequest request("f");
  request.SetTimeHeader("x-ms-file-creation-time", 0);
  request.SetTimeHeader("x-ms-file-last-write-time", -1);
  request.SetTimeHeader("x-ms-file-change-time", kTime);
  // Zero is a real time, the start of 1970, and must not be taken for "unset". Only -1 gives
  // "now". Seven decimals are written even though the input has whole seconds.
  EXPECT_EQ(request.headers.at("x-ms-file-creation-time"), "1970-01-01T00:00:00.0000000Z");
  EXPECT_EQ(request.headers.at("x-ms-file-last-write-time"), "now");
  EXPECT_EQ(request.headers.at("x-ms-file-change-time"), "2023-05-01T10:20:30.0000000Z");
}

TEST_F(AfRequestTest, DateAndSignatureAreTakenWhenBuilt) {
  const auto request = PutRange("a/b", 16);
  const AfCredentials credentials = Credentials(CloudEndpoints::kAzureFiles);
  const HttpRequest first = request->MakeHttpRequest(credentials);
  // A retry an hour later: the service refuses dates 15 minutes off.
  AfRequest::SetClock([] { return kTime + 3600; });
  // Built from the same object: a date stored at the first build would be repeated here.
  const HttpRequest later = request->MakeHttpRequest(credentials);
  EXPECT_EQ(Header(first, "x-ms-date"), kDate);
  EXPECT_EQ(Header(later, "x-ms-date"), "Mon, 01 May 2023 11:20:30 GMT");
  // The date is part of what is signed, so a new date must bring a new signature.
  EXPECT_NE(Header(first, "Authorization"), Header(later, "Authorization"));
}

// Escapes the quote and the backslash only, which is enough for text without control characters.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The request as the reference signer reads it, from what is sent.
std::string AsJson(const HttpRequest& request, const AfCredentials& credentials) {
  std::string query = "[";
  for (const parsed_url::QueryParam& param : request.GetUrl().GetQueryParams()) {
    // The list begins as "[", so a size above 1 means that an element is already there and a comma
    // is due. The closing bracket is added when the parts are joined.
    query += (query.size() > 1 ? "," : "") + std::string("[") + Quoted(param.key) + "," +
             Quoted(param.value) + "]";
  }
  std::string fields = "[";
  for (const auto& [name, value] : request.headers.Fields()) {
    // This is the result to be checked and cannot be part of its own input.
    if (name == "Authorization") continue;
    fields += (fields.size() > 1 ? "," : "") + std::string("[") + Quoted(name) + "," +
              Quoted(value) + "]";
  }
  return "{\"method\":" + Quoted(HttpRequestTypeName(request.GetMethod())) +
         ",\"path\":" + Quoted(request.GetUrl().GetPath()) + ",\"query\":" + query +
         "],\"headers\":" + fields +
         "],\"body_length\":" + std::to_string(request.GetBody().size()) +
         ",\"account\":" + Quoted(credentials.account) +
         ",\"key\":" + Quoted(credentials.key.Text()) + "}";
}

TEST_F(AfRequestTest, SignaturesMatchTheReferenceSigner) {
  // Signed keeps references to these two, so they have to live until the last comparison.
  const AfCredentials hostForm = Credentials(CloudEndpoints::kAzureFiles);
  const AfCredentials pathForm = Credentials("127.0.0.1:10004", "http");
  auto put = PutRange("a/b", 16);
  PlainRequest head("d/f x", HttpRequestType::HEAD);
  PlainRequest list("");
  list.AddQueryParam("restype", "directory");
  list.AddQueryParam("comp", "list");
  list.AddQueryParam("Marker", "M 1/");
  // The repeated "comp", the capital in "Marker" and the blank and slash in its value bring
  // merging, lower-casing and escaping into one signature.
  list.AddQueryParam("comp", "list");
  PlainRequest remove("x", HttpRequestType::DELETE);
  remove.SetHeader("x-ms-delete-snapshots", "include");
  struct Signed {
    HttpRequest request;
    const AfCredentials& credentials;
  };
  std::vector<Signed> built;
  built.push_back({put->MakeHttpRequest(hostForm), hostForm});
  built.push_back({put->MakeHttpRequest(pathForm), pathForm});
  built.push_back({head.MakeHttpRequest(hostForm), hostForm});
  built.push_back({list.MakeHttpRequest(pathForm), pathForm});
  built.push_back({remove.MakeHttpRequest(hostForm), hostForm});
  std::string json = "[";
  for (const Signed& one : built) {
    json += (json.size() > 1 ? "," : "") + AsJson(one.request, one.credentials);
  }
  json += "]";
  TempFolder folder;
  const std::string requests = folder.Write("requests.json", json);
  std::string output;
  // The signer gets all requests in one file, so Python starts once and not once per request.
  ASSERT_TRUE(RunProgram(
      {"python3", SourceDir() + "/tests/support/azure-sharedkey-sign.py", requests}, output));
  std::istringstream lines(output);
  // The signer prints one line per request in the order given: the Authorization value, a tab and
  // the string to sign in Base64.
  for (const Signed& one : built) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // The string to sign holds line ends, which would break reading line by line. Base64 keeps it
    // on one line.
    const ByteVector toSign = DecodeBase64(line.substr(tab + 1));
    // Compared before the signature, because a differing text shows which line is wrong, while a
    // differing signature shows only that something is.
    EXPECT_EQ(AfRequest::GetStringToSign(one.credentials, one.request),
              std::string(reinterpret_cast<const char*>(toSign.data()), toSign.size()));
    EXPECT_EQ(Header(one.request, "Authorization"), line.substr(0, tab));
  }
}

}  // namespace
