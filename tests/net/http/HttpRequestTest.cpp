#include "net/http/HttpRequest.h"

#include <strings.h>

#include <gtest/gtest.h>

#include <string>

#include "net/http/HttpOutgoingMessage.h"
#include "net/http/HttpRequestType.h"
#include "support/LogCapture.h"

namespace {

std::string HeaderOf(const HttpOutgoingMessage& message, const char* name) {
  const std::string* value = message.headers.Find(name);
  return value != nullptr ? *value : "<absent>";
}

TEST(HttpRequestTest, HostAuthorizationAndDisplayFollowTheUrl) {
  const struct {
    const char* url;
    const char* host;
    const char* authorization;
    const char* display;
  } kCases[] = {
      {"https://h.example/a", "h.example", "<absent>", "https://h.example/a"},
      {"https://h.example:8443/a", "h.example:8443", "<absent>", "https://h.example:8443/a"},
      {"https://h.example:443/a", "h.example", "<absent>", "https://h.example:443/a"},
      {"http://h.example:443/a", "h.example:443", "<absent>", "http://h.example:443/a"},
      {"http://h.example/x?b=1", "h.example", "<absent>", "http://h.example/x?b=1"},
      {"http://u:p@h.example/secret", "h.example", "Basic dTpw", "http://h.example/secret"},
      // A multipart upload's id is asked for on each of its requests.
      {"http://h.example/k?partNumber=2&uploadId=u-1", "h.example", "<absent>",
       "http://h.example/k?partNumber=2&uploadId=***"},
  };
  for (const auto& each : kCases) {
    SCOPED_TRACE(each.url);
    HttpRequest request(HttpRequestType::GET, each.url);
    EXPECT_EQ(HeaderOf(request, "host"), each.host);
    EXPECT_EQ(HeaderOf(request, "Authorization"), each.authorization);
    EXPECT_EQ(request.GetDisplay(), each.display);
    EXPECT_TRUE(request.log);
  }
  // The back-ends' own display text and log switch.
  HttpRequest named(HttpRequestType::PUT, std::string("https://acct.example/c/b"), "c/b", false);
  EXPECT_EQ(named.GetDisplay(), "c/b");
  EXPECT_FALSE(named.log);
  EXPECT_EQ(HeaderOf(named, "Host"), "acct.example");
}

TEST(HttpRequestTest, RangesAreSetFormattedAndRemoved) {
  const struct {
    int64_t first;
    int64_t last;
    const char* text;
  } kCases[] = {{100, -1, "bytes=100-"}, {0, 99, "bytes=0-99"}, {-1, -1, ""}, {-1, 5, ""},
                {4294967296, 8589934591, "bytes=4294967296-8589934591"}};
  for (const auto& each : kCases) {
    EXPECT_EQ(HttpRequest::FormatRange(each.first, each.last), each.text);
  }
  HttpRequest request(HttpRequestType::GET, "http://h/");
  request.SetRange(100, -1);
  EXPECT_EQ(HeaderOf(request, "Range"), "bytes=100-");
  request.SetRange(0, 99);
  EXPECT_EQ(HeaderOf(request, "Range"), "bytes=0-99");
  request.SetRange(-1, 5);
  EXPECT_EQ(HeaderOf(request, "Range"), "<absent>");
}

TEST(HttpRequestTest, BodiesSetTheirLengthAndTypeInTheOneHeaderMap) {
  HttpRequest request(HttpRequestType::POST, "http://h/");
  ByteVector body("hello", 5);
  const unsigned char* storage = body.data();
  request.SetBody(std::move(body), HttpContentType::JSON);
  // Moved, not copied.
  EXPECT_EQ(request.GetBody().data(), storage);
  EXPECT_EQ(HeaderOf(request, "Content-Length"), "5");
  EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/json");
  // Names are one key whatever their case: the later value replaces.
  request.headers.Set("content-type", "text/plain");
  EXPECT_EQ(HeaderOf(request, "Content-Type"), "text/plain");
  size_t typeLines = 0;
  for (const auto& field : request.headers.Fields()) {
    if (strcasecmp(field.first.c_str(), "content-type") == 0) ++typeLines;
  }
  EXPECT_EQ(typeLines, 1u);
  // Type NONE leaves a type already set.
  request.SetBody(ByteVector("abc", 3), HttpContentType::NONE);
  EXPECT_EQ(HeaderOf(request, "Content-Length"), "3");
  EXPECT_EQ(HeaderOf(request, "Content-Type"), "text/plain");

  HttpRequest empty(HttpRequestType::POST, "http://h/");
  empty.SetBody(ByteVector(), HttpContentType::JSON);
  EXPECT_EQ(HeaderOf(empty, "Content-Length"), "<absent>");
  EXPECT_EQ(HeaderOf(empty, "Content-Type"), "<absent>");
  empty.SetJsonBody("{}", 2);
  EXPECT_EQ(empty.GetBody().size(), 2u);
  EXPECT_EQ(HeaderOf(empty, "Content-Type"), "application/json");
}

TEST(HttpRequestTest, ContentTypeNames) {
  EXPECT_EQ(HttpOutgoingMessage::GetContentTypeName(HttpContentType::NONE), "");
  EXPECT_EQ(HttpOutgoingMessage::GetContentTypeName(HttpContentType::OCTET_STREAM),
            "application/octet-stream");
  EXPECT_EQ(HttpOutgoingMessage::GetContentTypeName(HttpContentType::FORM),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(HttpOutgoingMessage::GetContentTypeName(HttpContentType::DIRECTORY),
            "application/directory");
  LogCapture log;
  EXPECT_EQ(HttpOutgoingMessage::GetContentTypeName(static_cast<HttpContentType>(5)), "");
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST(HttpRequestTypeTest, MethodsParseByTheirWholeToken) {
  const struct {
    const char* token;
    int32_t method;
  } kCases[] = {{"GET", 0},  {"HEAD", 1},   {"POST", 2},    {"PUT", 3},    {"LIST", 4},
                {"DELETE", 5}, {"OPTIONS", 6}, {"PATCH", 7},  {"G", 8},      {"GEX", 8},
                {"GETX", 8}, {"POSTAL", 8}, {"DEBUG", 8},   {"!!X", 8},    {"get", 8},
                {"", 8},     {"!!INVALID!!", 8}};
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<int32_t>(ParseHttpRequestType(c.token)), c.method) << c.token;
  }
  EXPECT_EQ(ParseHttpRequestType(std::string_view("PUTS", 3)), HttpRequestType::PUT);
  EXPECT_EQ(HttpRequestTypeName(HttpRequestType::GET), "GET");
  EXPECT_EQ(HttpRequestTypeName(HttpRequestType::PATCH), "PATCH");
  EXPECT_EQ(HttpRequestTypeName(HttpRequestType::INVALID), "!!INVALID!!");
  for (int32_t value = 0; value <= 9; ++value) {
    const bool modifying = value == 2 || value == 3 || value == 5 || value == 7;
    EXPECT_EQ(IsModifyingRequestType(static_cast<HttpRequestType>(value)), modifying) << value;
  }
  LogCapture log;
  EXPECT_EQ(HttpRequestTypeName(static_cast<HttpRequestType>(9)), "!!INVALID!!");
  EXPECT_TRUE(log.Contains("assert failed"));
}

}  // namespace
