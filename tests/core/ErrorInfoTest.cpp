#include "core/ErrorInfo.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RunTool.h"

namespace {

TEST(ErrorInfoTest, TextFormsShowThePartsOfAnError) {
  const std::string noEntry = std::string(strerror(ENOENT)) + "(2)";
  const std::string denied = std::string(strerror(EACCES)) + "(13)";
  ErrorInfo messageOnly;
  messageOnly.message = "detail";
  ErrorInfo full(SE_ENC_TLS_ERROR, "detail");
  full.system_error = EACCES;
  ErrorInfo http;
  http.http_code = 404;
  ErrorInfo httpWithMessage = http;
  httpWithMessage.message = "detail";

  struct Case {
    const char* name;
    ErrorInfo error;
    bool isError;
    std::string detailed;
    std::string brief;
  };
  const Case cases[] = {
      {"default", ErrorInfo(), false, "", ""},
      {"message alone", messageOnly, false, "", ""},
      {"system error", ErrorInfo::FromSystemError(ENOENT), true, noEntry, noEntry},
      {"code alone", ErrorInfo(SE_ENC_PEER_VERIFY_ERROR), true, "SE_ENC_PEER_VERIFY_ERROR",
       "SE_ENC_PEER_VERIFY_ERROR"},
      {"all parts", full, true, "detail, SE_ENC_TLS_ERROR, system error: " + denied,
       "detail, system error: " + denied},
      {"http status", http, true, "http code: 404", ""},
      {"http status and message", httpWithMessage, true, "detail, http code: 404", "detail"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(testCase.error.IsError(), testCase.isError);
    EXPECT_EQ(testCase.error.Format(true), testCase.detailed);
    EXPECT_EQ(testCase.error.ToString(), testCase.detailed);
    EXPECT_EQ(testCase.error.Format(false), testCase.brief);
  }
}

TEST(ErrorInfoTest, StatusesOutside200To299AreErrors) {
  for (const int status : {0, 199, 300, -1}) {
    ErrorInfo error;
    error.http_code = status;
    EXPECT_TRUE(error.IsError()) << status;
  }
  for (const int status : {200, 299}) {
    ErrorInfo error;
    error.http_code = status;
    EXPECT_FALSE(error.IsError()) << status;
  }
}

TEST(ErrorInfoTest, ReadErrorOfTheIssue) {
  ErrorInfo error(SE_FS_CANT_READ_FILE, "m");
  error.system_error = 13;
  EXPECT_EQ(error.Format(true), "m, SE_FS_CANT_READ_FILE, system error: Permission denied(13)");
  EXPECT_EQ(error.Format(false), "m, system error: Permission denied(13)");
  EXPECT_EQ(error.GetMessage(), "m");
  EXPECT_STREQ(error.GetCodeName(), "SE_FS_CANT_READ_FILE");
}

// The system texts are the C library's, as Python prints them.
TEST(ErrorInfoTest, SystemTextsAreTheCLibrarys) {
  const std::vector<int> numbers = {1, 2, 13, 17, 22, 28, 36, 110, 200, 9999};
  std::string program = "import os\nfor n in (";
  for (const int n : numbers) program += std::to_string(n) + ",";
  program += "): print('%s(%d)' % (os.strerror(n), n))\n";
  const ToolResult python = RunTool({"python3", "-c", program});
  ASSERT_EQ(python.exitCode, 0);
  std::string expected;
  for (const int n : numbers) expected += ErrorInfo::FromSystemError(n).Format(false) + "\n";
  EXPECT_EQ(python.output, expected);
}

TEST(ErrorInfoTest, Predicates) {
  ErrorInfo precondition;
  precondition.http_code = 412;
  ErrorInfo otherStatus;
  otherStatus.http_code = 409;
  ErrorInfo missingWithCode = ErrorInfo::FromSystemError(ENOENT);
  missingWithCode.sync_error = SE_FS_CANT_READ_FILE;
  const struct {
    const char* name;
    ErrorInfo error;
    bool fileNotFound;
    bool preconditionFailed;
  } kCases[] = {
      {"ENOENT", ErrorInfo::FromSystemError(ENOENT), true, false},
      {"ENAMETOOLONG", ErrorInfo::FromSystemError(ENAMETOOLONG), true, false},
      {"ENOENT with a code", missingWithCode, true, false},
      {"EACCES", ErrorInfo::FromSystemError(EACCES), false, false},
      {"ENOTDIR", ErrorInfo::FromSystemError(ENOTDIR), false, false},
      {"HTTP 412", precondition, false, true},
      {"HTTP 409", otherStatus, false, false},
      {"file changed", ErrorInfo(SE_FS_FILE_CHANGED), false, true},
      {"file was modified", ErrorInfo(SE_FS_FILE_WAS_MODIFIED), false, false},
      {"object not found", ErrorInfo(SE_OBJECT_NOT_FOUND), false, false},
      {"no error", ErrorInfo(), false, false},
  };
  EXPECT_EQ(ENAMETOOLONG, 36);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.IsFileNotFound(), c.fileNotFound);
    EXPECT_EQ(c.error.IsPreconditionFailed(), c.preconditionFailed);
  }
}

TEST(ErrorInfoTest, UserMessagePrefersTheTextThenTheCodeThenTheSystemError) {
  const std::string noEntry = std::string(strerror(ENOENT)) + "(2)";
  ErrorInfo systemWithText = ErrorInfo::FromSystemError(ENOENT);
  systemWithText.message = "text";
  ErrorInfo systemWithCode = ErrorInfo::FromSystemError(ENOENT);
  systemWithCode.sync_error = SE_FS_CANT_LIST_FOLDER;
  ErrorInfo messageOnly;
  messageOnly.message = "text";
  ErrorInfo http;
  http.http_code = 404;
  ErrorInfo httpWithText = http;
  httpWithText.message = "text";
  ErrorInfo codeWithStatus(SE_NET_TIMEOUT);
  codeWithStatus.http_code = 500;
  const struct {
    const char* name;
    ErrorInfo error;
    std::string message;
  } kCases[] = {
      {"default", ErrorInfo(), ""},
      {"message alone is no error", messageOnly, ""},
      {"system error alone", ErrorInfo::FromSystemError(ENOENT), noEntry},
      {"system error and text", systemWithText, "text"},
      {"system error and code", systemWithCode, "Can't list folder"},
      {"code alone", ErrorInfo(SE_NO_NETWORK), "No network connection"},
      {"code without a text", ErrorInfo(SE_NET_TIMEOUT), "SE_NET_TIMEOUT"},
      {"code and text", ErrorInfo(SE_NO_NETWORK, "text"), "text"},
      {"code and status", codeWithStatus, "SE_NET_TIMEOUT"},
      {"status alone", http, ""},
      {"status and text", httpWithText, "text"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.error.GetMessage(), c.message) << c.name;
}

}  // namespace
