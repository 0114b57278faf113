#include "net/NetworkTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

std::vector<uint8_t> Bytes(const ByteVector& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(NetworkTables, ContentTypes) {
  EXPECT_EQ(HttpContentTypeName(HttpContentType::NONE), "");
  EXPECT_EQ(HttpContentTypeName(HttpContentType::OCTET_STREAM), "application/octet-stream");
  EXPECT_EQ(HttpContentTypeName(static_cast<HttpContentType>(2)), "application/json");
  EXPECT_EQ(HttpContentTypeName(HttpContentType::FORM), "application/x-www-form-urlencoded");
  EXPECT_EQ(HttpContentTypeName(HttpContentType::DIRECTORY), "application/directory");
  LogCapture log;
  EXPECT_EQ(HttpContentTypeName(static_cast<HttpContentType>(5)), "");
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST(NetworkTables, ReceivedMethodsMatchWholeTokens) {
  const struct {
    const char* token;
    int32_t method;
  } kCases[] = {{"GET", 0},  {"HEAD", 1},   {"POST", 2},    {"PUT", 3},
                {"LIST", 4}, {"DELETE", 5}, {"OPTIONS", 6}, {"PATCH", 7},
                {"P", 8},    {"GETX", 8},   {"POSTAL", 8},  {"DEBUG", 8},
                {"GE", 8},   {"get", 8},    {"", 8},        {"!!INVALID!!", 8}};
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<int32_t>(HttpRequestTypeFromName(c.token, strlen(c.token))), c.method)
        << c.token;
  }
  // The token is what the length says, not up to a NUL.
  EXPECT_EQ(HttpRequestTypeFromName("PUTS", 3), HttpRequestType::PUT);
}

TEST(NetworkTables, MethodNames) {
  EXPECT_EQ(HttpRequestTypeName(HttpRequestType::GET), "GET");
  EXPECT_EQ(HttpRequestTypeName(HttpRequestType::PATCH), "PATCH");
  EXPECT_EQ(HttpRequestTypeName(HttpRequestType::INVALID), "!!INVALID!!");
  LogCapture log;
  EXPECT_EQ(HttpRequestTypeName(static_cast<HttpRequestType>(9)), "!!INVALID!!");
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST(NetworkTables, Socks5MessagesByteForByte) {
  EXPECT_EQ(Bytes(Socks5::Greeting()), (std::vector<uint8_t>{0x05, 0x01, 0x00}));
  EXPECT_EQ(Bytes(Socks5::MethodReply()), (std::vector<uint8_t>{0x05, 0x00}));
  EXPECT_EQ(Bytes(Socks5::ConnectionRefusedReply()),
            (std::vector<uint8_t>{0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(Socks5::SuccessReply()),
            (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
