#include "cloud/util/CloudResponse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>

#include "logging/LogCategory.h"
#include "net/http/HttpIncomingMessage.h"
#include "support/LogCapture.h"
#include "support/ReceivedResponse.h"

namespace {

std::string Reply(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CloudResponseTest, StatusesAndBodies) {
  const std::string xmlError =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>";
  struct Case {
    int status;
    const char* reason;
    std::string body;
    SYNC_ERROR code;
    int32_t systemError;
    std::string errorCode;
    std::string message;
    size_t logLines;
  };
  const Case cases[] = {
      {500, "Internal Server Error", "", SE_FS_CLOUD_ERROR, 0, "", "Internal Server Error", 1},
      {404, "Not Found", xmlError, SE_NO_ERROR, ENOENT, "NoSuchKey", "gone", 0},
      {403, "Forbidden", xmlError, SE_NO_ERROR, EACCES, "NoSuchKey", "gone", 1},
      {409, "Conflict", "<Error><Code>BucketNotEmpty</Code></Error>", SE_FS_CLOUD_ERROR, 0,
       "BucketNotEmpty", "", 1},
      {400, "Bad Request", R"({"error":{"code":"invalidRequest","message":"bad"}})",
       SE_FS_CLOUD_ERROR, 0, "invalidRequest", "bad", 1},
      {400, "Bad Request", R"({"error":{"code":"x","message":""}})", SE_FS_CLOUD_ERROR, 0, "x", "",
       1},
      {401, "Unauthorized", R"({"error":"invalid_client","error_description":"no such app"})",
       SE_FS_CLOUD_ERROR, 0, "invalid_client", "no such app", 1},
      {503, "Slow Down", "\xEF\xBB\xBF" + xmlError, SE_FS_CLOUD_ERROR, 0, "NoSuchKey", "gone", 1},
      {502, "Bad Gateway", "upstream broke", SE_FS_CLOUD_ERROR, 0, "", "", 1},
      {500, "Oops", "<Other><Code>c</Code></Other>", SE_FS_CLOUD_ERROR, 0, "", "", 1},
      {200, "OK", xmlError, SE_NO_ERROR, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const std::unique_ptr<HttpServerResponse> received =
        Received(Reply(c.status, c.reason, c.body));
    LogCapture log;
    const CloudResponse response(*received);
    EXPECT_EQ(response.error.sync_error, c.code);
    EXPECT_EQ(response.error.system_error, c.systemError);
    EXPECT_EQ(response.error.http_code, c.status);
    EXPECT_EQ(response.error_code, c.errorCode);
    EXPECT_EQ(response.error.message, c.message);
    EXPECT_EQ(response.IsError(), c.status != 200);
    EXPECT_EQ(log.CountContaining("CloudResponse error: "), c.logLines);
  }
}

// A reply whose body the client refused names why, in the error and in
// the log, whatever its status line said.
TEST(CloudResponseTest, ARefusedReplyNamesWhy) {
  auto received =
      std::make_unique<HttpServerResponse>([](HttpIncomingMessage*) {}, nullptr, 1 << 10);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n";
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  received->Consume(&view);
  LogCapture log;
  const CloudResponse response(*received);
  EXPECT_TRUE(response.IsError());
  EXPECT_EQ(response.error.message, "HTTP body too large");
  EXPECT_EQ(log.CountContaining("HTTP body too large"), 1u);
}

TEST(CloudResponseTest, LocallyMadeResponses) {
  const CloudResponse invalid(HttpServerResponse(401, "Invalid credentials"));
  EXPECT_EQ(invalid.error.sync_error, SE_FS_CLOUD_ERROR);
  EXPECT_EQ(invalid.error.message, "Invalid credentials");
  const CloudResponse unresolved(HttpServerResponse(403, "Credentials not resolved"));
  EXPECT_EQ(unresolved.error.system_error, EACCES);
  EXPECT_EQ(unresolved.error.message, "Credentials not resolved");
  const CloudResponse shutting(HttpServerResponse(SE_SHUTTING_DOWN, ""));
  EXPECT_EQ(shutting.error.sync_error, SE_SHUTTING_DOWN);
  EXPECT_EQ(shutting.error.http_code, 0);
  EXPECT_EQ(shutting.error.message, "");
}

// An S3 signature error echoes the canonical request, session token
// included: the log line holds the code and message only.
TEST(CloudResponseTest, TheLogLineNeverHoldsTheBody) {
  const std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature does not "
      "match</Message><CanonicalRequest>GET\n/\nx-amz-security-token:CANARY-TOKEN-4711"
      "</CanonicalRequest><StringToSign>CANARY-TOKEN-4711</StringToSign></Error>";
  const std::unique_ptr<HttpServerResponse> received = Received(Reply(403, "Forbidden", body));
  LogCapture log;
  const CloudResponse response(*received);
  EXPECT_EQ(response.error_code, "SignatureDoesNotMatch");
  EXPECT_TRUE(log.Contains("SignatureDoesNotMatch"));
  EXPECT_TRUE(log.Contains("The request signature does not match"));
  EXPECT_EQ(log.CountContaining("CANARY-TOKEN-4711"), 0u);

  const std::string longMessage(5000, 'm');
  const std::unique_ptr<HttpServerResponse> longReply =
      Received(Reply(500, "E", "<Error><Message>" + longMessage + "</Message></Error>"));
  LogCapture longLog;
  const CloudResponse big(*longReply);
  ASSERT_EQ(longLog.Lines().size(), 1u);
  EXPECT_LT(longLog.Lines()[0].size(), 1500u);
}

TEST(CloudResponseTest, StatusMapping) {
  EXPECT_EQ(MakeErrorInfoFromHttpStatus(404).system_error, ENOENT);
  EXPECT_EQ(MakeErrorInfoFromHttpStatus(403).system_error, EACCES);
  EXPECT_EQ(MakeErrorInfoFromHttpStatus(500).sync_error, SE_FS_CLOUD_ERROR);
  EXPECT_FALSE(MakeErrorInfoFromHttpStatus(204).IsError());
  EXPECT_EQ(MakeErrorInfoFromHttpStatus(204).http_code, 204);
}

}  // namespace
