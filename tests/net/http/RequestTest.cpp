// The embedded server's request: the request line, the query, the Basic
// credentials and the body parameters.
#include "net/http/Request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "util/Base64.h"
#include "util/BencEntity.h"

namespace {

using HttpServer::Request;

// A request fed text in one piece; completed tells whether its completion ran.
struct FedRequest {
  explicit FedRequest(const std::string& text)
      : request([this](HttpIncomingMessage*) { completed = true; }, nullptr) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    request.Consume(&bytes);
    rest.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  bool completed = false;
  std::string rest;
  Request request;
};

std::string RequestBasicHeader(const std::string& credentials) {
  return "Basic " + Base64EncodeString(reinterpret_cast<const unsigned char*>(credentials.data()),
                                       credentials.size());
}

TEST(RequestTest, RequestLinesGiveMethodTargetVersionOrTheirFailure) {
  struct Case {
    const char* line;
    int status;
    const char* error;
    HttpRequestType method;
    const char* url;
    int minor;
  };
  const Case kCases[] = {
      {"GET /a HTTP/1.1\r\n", 0, "", HttpRequestType::GET, "/a", 1},
      {"GET /a HTTP/1.1\n", 400, "line not ended by CR LF", HttpRequestType::INVALID, "", 0},
      {"POST /api/v3/tags HTTP/1.0\r\n", 0, "", HttpRequestType::POST, "/api/v3/tags", 0},
      {"GET /a\r\n", 400, "Bad Request", HttpRequestType::INVALID, "", 0},
      {"GET  HTTP/1.1\r\n", 400, "Bad Request", HttpRequestType::INVALID, "", 0},
      {"BREW /pot HTTP/1.1\r\n", 405, "Method Not Allowed", HttpRequestType::INVALID, "", 0},
      // A method is its whole token: GEX is none, so nothing runs as GET.
      {"GEX /a HTTP/1.1\r\n", 405, "Method Not Allowed", HttpRequestType::INVALID, "", 0},
      {"PUTX /a HTTP/1.1\r\n", 405, "Method Not Allowed", HttpRequestType::INVALID, "", 0},
      {"G /a HTTP/1.1\r\n", 405, "Method Not Allowed", HttpRequestType::INVALID, "", 0},
      {"GET /b HTTP/2.0\r\n", 505, "HTTP Version Not Supported", HttpRequestType::GET, "/b", 0},
      {"GET /c d HTTP/1.1\r\n", 505, "HTTP Version Not Supported", HttpRequestType::GET, "/c", 1},
  };
  for (const Case& c : kCases) {
    FedRequest fed(std::string(c.line) + "Host: x\r\n\r\n");
    const Request& request = fed.request;
    EXPECT_TRUE(fed.completed) << c.line;
    EXPECT_EQ(request.GetStatus(), c.status) << c.line;
    EXPECT_EQ(request.GetErrorText(), c.error) << c.line;
    EXPECT_EQ(request.GetError() != SE_NO_ERROR, c.status != 0) << c.line;
    EXPECT_EQ(request.GetMethod(), c.method) << c.line;
    EXPECT_EQ(request.GetUrl(), c.url) << c.line;
    if (c.status == 0 || c.status == 505) {
      EXPECT_EQ(request.GetMinorVersion(), c.minor) << c.line;
    }
  }
}

TEST(RequestTest, ARequestLineInPiecesIsReadWhole) {
  Request request([](HttpIncomingMessage*) {}, nullptr);
  const std::string text = "GET /gui/ HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const char c : text) {
    std::span<const uint8_t> one(reinterpret_cast<const uint8_t*>(&c), 1);
    request.Consume(&one);
  }
  EXPECT_TRUE(request.IsCompleted());
  EXPECT_EQ(request.GetUrl(), "/gui/");
  EXPECT_EQ(request.GetHeader("host"), "h");
}

TEST(RequestTest, ACompleteRequestLeavesTheNextRequestsBytes) {
  FedRequest fed(
      "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: "
      "localhost\r\n\r\n");
  EXPECT_TRUE(fed.completed);
  EXPECT_EQ(fed.request.GetBodyString(), "abc");
  EXPECT_EQ(fed.rest, "GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

TEST(RequestTest, QueriesAreDecodedAndRepeatedNamesCollected) {
  FedRequest list("GET /gui?a=1&b=2&a=3 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const Request& request = list.request;
  EXPECT_EQ(request.GetParam("a", 0), "1");
  EXPECT_EQ(request.GetParam("a", 1), "3");
  EXPECT_EQ(request.GetParam("a", 2), "");
  EXPECT_EQ(request.GetParam("b"), "2");
  EXPECT_EQ(request.GetParam("b", 1), "");
  EXPECT_EQ(request.GetParam("b", -1), "2");
  EXPECT_EQ(request.GetPath(), "/gui");

  FedRequest sparse("GET /x?k=&=v&f HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const BencEntity& params = sparse.request.GetParams();
  ASSERT_TRUE(params.IsDict());
  EXPECT_EQ(params.GetMapUnchecked().size(), 1u);
  ASSERT_NE(params.FindKey("k"), nullptr);
  EXPECT_EQ(sparse.request.GetParam("k"), "");

  // A folder path with a blank, "&" and "%" can be passed; names decode too.
  FedRequest coded("GET /api?path=%2Fa%20b%26c%25d+e&na%6De=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(coded.request.GetParam("path"), "/a b&c%d e");
  EXPECT_EQ(coded.request.GetParam("name"), "x");

  FedRequest none("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(none.request.GetParams().IsDict());
  EXPECT_EQ(none.request.GetParam("x"), "");
}

TEST(RequestTest, BasicCredentialsNeedTheirColon) {
  struct Case {
    std::string header;
    const char* user;
    const char* password;
  };
  const Case kCases[] = {
      {RequestBasicHeader("admin:pw"), "admin", "pw"},
      {"basic " + RequestBasicHeader("admin:pw").substr(6), "admin", "pw"},
      {"BASIC   " + RequestBasicHeader("admin:pw").substr(6) + "  ", "admin", "pw"},
      {RequestBasicHeader("admin:a:b"), "admin", "a:b"},
      {RequestBasicHeader("admin:"), "admin", ""},
      // Without a colon the text is no credentials (RFC 7617).
      {RequestBasicHeader("admin"), "", ""},
      {"Basic !!!", "", ""},
      {"Bearer " + RequestBasicHeader("admin:pw").substr(6), "", ""},
      {RequestBasicHeader(std::string("ad\0min:pw", 9)), "", ""},
      // Empty and blank values decode to nothing at all.
      {"Basic", "", ""},
      {"Basic    \t ", "", ""},
      {"Basic ====", "", ""},
  };
  for (const Case& c : kCases) {
    FedRequest fed("GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + c.header + "\r\n\r\n");
    EXPECT_EQ(fed.request.GetUserName(), c.user) << c.header;
    EXPECT_EQ(fed.request.GetPassword(), c.password) << c.header;
  }
}

TEST(RequestTest, ADestroyedRequestLeavesNoPasswordBehind) {
  alignas(Request) unsigned char storage[sizeof(Request)];
  auto* request = new (storage) Request([](HttpIncomingMessage*) {}, nullptr);
  const std::string text = "GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
                           RequestBasicHeader("admin:secretpw") + "\r\n\r\n";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  request->Consume(&bytes);
  ASSERT_EQ(request->GetPassword(), "secretpw");
  // A short password lives inside the object, whose bytes stay readable here.
  const char* kept = request->GetPassword().data();
  ASSERT_GE(kept, reinterpret_cast<const char*>(storage));
  ASSERT_LT(kept, reinterpret_cast<const char*>(storage + sizeof(storage)));
  request->~Request();
  // Overwritten with the wipe pattern of every secret of the agent.
  EXPECT_EQ(memcmp(kept, "\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA", 8), 0);
}

std::string RequestPostText(const std::string& type, const std::string& body) {
  return "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestTest, BodiesGiveParametersByTheirContentType) {
  struct Case {
    const char* type;
    std::string body;
    bool result;
    const char* json;  // the target after, starting from {"old":1}
  };
  const Case kCases[] = {
      {"application/json", R"({"a":"x","b":[1]})", true, R"({"a":"x","b":[1]})"},
      {"application/json", "[1,2]", true, ""},
      // An unfinished object is refused, and nothing of it is taken.
      {"application/json", R"({"a":)", false, R"({"old":1})"},
      {"application/json", R"({"a":})", false, R"({"old":1})"},
      {"application/json; charset=utf-8", R"({"a":1})", true, R"({"old":1})"},
      {"application/x-www-form-urlencoded", "a=1+2&b=%26&a=3", true,
       R"({"a":["1 2","3"],"b":"&"})"},
      {"text/plain", "a=1", true, R"({"old":1})"},
  };
  for (const Case& c : kCases) {
    FedRequest fed(RequestPostText(c.type, c.body));
    ASSERT_TRUE(fed.completed);
    BencEntity target(BENC_DICT);
    target.InsertInt("old", 1);
    EXPECT_EQ(fed.request.ParseBody(target), c.result) << c.type << " " << c.body;
    EXPECT_EQ(target.GetKind() == BENC_NONE ? std::string() : target.ToJson(), c.json)
        << c.type << " " << c.body;
  }
}

TEST(RequestTest, MultipartPartsKeepTheirRawBytes) {
  const std::string binary("\x00\x01\r\n\xff", 5);
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nfirst\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=y\r\nContent-Type: a/b\r\n\r\n" +
      binary +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nsecond\nline\r\n"
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n"
      "--XyZ--\r\n";
  FedRequest fed(RequestPostText("multipart/form-data; boundary=XyZ", body));
  ASSERT_TRUE(fed.completed);
  BencEntity target(BENC_DICT);
  EXPECT_TRUE(fed.request.ParseBody(target));
  const BencEntity* x = target.FindKey("x");
  ASSERT_NE(x, nullptr);
  ASSERT_TRUE(x->IsList());
  ASSERT_EQ(x->GetVectorUnchecked().size(), 2u);
  EXPECT_EQ(x->GetVectorUnchecked()[0].GetString(), "first");
  EXPECT_EQ(x->GetVectorUnchecked()[1].GetString(), "second\nline");
  const BencEntity* y = target.FindKey("y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->GetString(), binary);
  EXPECT_EQ(target.GetMapUnchecked().size(), 2u);

  BencEntity untouched(BENC_DICT);
  FedRequest noBoundary(RequestPostText("multipart/form-data", body));
  EXPECT_TRUE(noBoundary.request.ParseBody(untouched));
  EXPECT_TRUE(untouched.GetMapUnchecked().empty());
}

TEST(RequestTest, CookiesAreFoundByName) {
  FedRequest fed("GET / HTTP/1.1\r\nHost: localhost\r\nCookie: a=1; GUID=abc; GUIDX=no\r\n\r\n");
  EXPECT_EQ(fed.request.GetCookie("GUID"), "abc");
  EXPECT_EQ(fed.request.GetCookie("b"), "");
}

TEST(RequestTest, TextHelpersSplitAndTrim) {
  EXPECT_EQ(HttpServer::SplitByChar("a;;b", ';', true), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(HttpServer::SplitByChar("", ';', true), (std::vector<std::string>{""}));
  EXPECT_EQ(HttpServer::SplitByChar("a;;b;", ';', false), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(HttpServer::TrimLeft(" \t a "), "a ");
  EXPECT_EQ(HttpServer::TrimRight(" a \r\n"), " a");
}

}  // namespace
