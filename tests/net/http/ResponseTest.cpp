// The embedded server's response: its defaults, reason phrases and bytes.
#include "net/http/Response.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using HttpServer::Response;

// Built from the iterator range, not from a C string, so a NUL byte in the body would not cut the
// text short.
std::string ResponseText(const Response& response) {
  const ByteVector bytes = response.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

// The status line and the headers, whatever their order, and the body.
void ExpectResponse(const Response& response, const std::string& statusLine,
                    const std::vector<std::string>& headers, const std::string& body) {
  const std::string text = ResponseText(response);
  // The compared length takes in the CRLF, so the reason must match to its very end: "HTTP/1.1 418
  // " passes only when nothing follows the space. A failed ASSERT leaves this helper alone; the
  // calling test goes on.
  ASSERT_EQ(text.compare(0, statusLine.size() + 2, statusLine + "\r\n"), 0) << text;
  const size_t end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // Keeps the last header's own CRLF, so every header line in the block ends alike. For "HTTP/1.1
  // 200 OK" (15 characters) the block starts at 17; with no headers its length is 0.
  std::string block = text.substr(statusLine.size() + 2, end + 2 - statusLine.size() - 2);
  size_t lines = 0;
  for (size_t at = 0; (at = block.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  // The search below only proves presence, so this count is what catches an unexpected or repeated
  // header.
  EXPECT_EQ(lines, headers.size()) << text;
  for (const std::string& header : headers) {
    EXPECT_NE(block.find(header + "\r\n"), std::string::npos) << header << " in " << text;
  }
  EXPECT_EQ(text.substr(end + 4), body);
}

TEST(ResponseTest, StatusesCarryTheirPhrasesAndTheDefaultHeaders) {
  const std::vector<std::string> defaults = {"Cache-Control: no-cache, no-store, must-revalidate",
                                             "Connection: keep-alive", "Content-Length: 0"};
  ExpectResponse(Response(404), "HTTP/1.1 404 Not Found", defaults, "");
  // A code without a known phrase leaves the reason empty, but the space after the code stays.
  ExpectResponse(Response(418), "HTTP/1.1 418 ", defaults, "");
  ExpectResponse(Response(301), "HTTP/1.1 301 Moved Permanently", defaults, "");
  ExpectResponse(Response(400, "Invalid request"), "HTTP/1.1 400 Invalid request", defaults, "");
  // A null reason selects the status's own phrase, as if none were given.
  ExpectResponse(Response(401, nullptr), "HTTP/1.1 401 Unauthorized", defaults, "");
  Response changed(200);
  changed.SetStatus(503);
  EXPECT_EQ(changed.GetReason(), "Service Unavailable");
  changed.SetStatus(505, "HTTP Version Not Supported");
  EXPECT_EQ(changed.GetReason(), "HTTP Version Not Supported");
}

TEST(ResponseTest, ABodySetsItsLengthAndType) {
  // A null type still writes the Content-Type header, with an empty value.
  ExpectResponse(Response(std::string("abc"), nullptr), "HTTP/1.1 200 OK",
                 {"Cache-Control: no-cache, no-store, must-revalidate", "Connection: keep-alive",
                  "Content-Length: 3", "Content-Type: "},
                 "abc");
  Response json(std::string("{}"), "application/json");
  json.RemoveCacheControl();
  json.SetConnectionClose();
  // Three headers in all: Cache-Control is gone, and "close" has replaced "keep-alive" instead of
  // joining it.
  ExpectResponse(json, "HTTP/1.1 200 OK",
                 {"Connection: close", "Content-Length: 2", "Content-Type: application/json"},
                 "{}");
}

TEST(ResponseTest, LineBreaksInAHeaderMakeItUnsafe) {
  Response plain(301);
  plain.headers.Set("Location", "https://host:1");
  EXPECT_FALSE(plain.HasUnsafeHeader());
  // CRLF, a lone LF and a lone CR must each be enough.
  for (const char* value : {"https://a\r\nSet-Cookie: x=1", "https://a\nX: y", "a\rb"}) {
    Response split(301);
    split.headers.Set("Location", value);
    EXPECT_TRUE(split.HasUnsafeHeader()) << value;
  }
  Response named(200);
  named.headers.Set("X\r\nY", "1");
  EXPECT_TRUE(named.HasUnsafeHeader());
}

TEST(ResponseTest, TheLogAttachmentNamesThisProcessesLog) {
  Response response(200);
  response.SetLogAttachment();
  const std::string* value = response.headers.Find("Content-Disposition");
  ASSERT_NE(value, nullptr);
  char pid[16];
  snprintf(pid, sizeof(pid), "%08d", static_cast<int>(getpid()));
  const std::string expected_end = std::string("_") + pid + ".log\"";
  EXPECT_EQ(value->compare(0, 37, "attachment; filename=\"VaromilentSync2"), 0) << *value;
  // The parts are the 22 characters through the opening quote, the 14-letter name, 14 characters
  // beginning with "2", the underscore, the padded pid and the 5 of .log with its closing quote:
  // 64.
  EXPECT_EQ(value->size(), 22 + 14 + 14 + 1 + 8 + 5u) << *value;
  EXPECT_EQ(value->substr(value->size() - expected_end.size()), expected_end);
  EXPECT_EQ(value->find_first_of("\r\n"), std::string::npos);
}

}  // namespace
