#include "core/UnexpectedErrors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/LogGlobal.h"
#include "support/LogCapture.h"

namespace {

constexpr const char* kVariable = "QUORVEX_SYNC_UNEXPECTED_ERRORS";

std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < UnexpectedErrors::kCategoryCount; ++i) {
    const auto category = static_cast<UnexpectedErrors::Category>(i);
    if (UnexpectedErrors::IsListed(category)) names.push_back(UnexpectedErrors::Name(category));
  }
  return names;
}

class UnexpectedErrorsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kVariable);
    LogCapture quiet;
    UnexpectedErrors::Init();
  }
};

TEST_F(UnexpectedErrorsTest, TheVariableListsCategoriesWhateverTheirCase) {
  struct Case {
    const char* value;  // null: unset
    const char* logged;  // empty: a list of nothing is not written
    std::vector<std::string> listed;
  };
  const std::vector<std::string> allButTunnel = {
      "BencodingDecode",        "Compression", "Encryption", "PieceChecksum", "TorrentTimeout",
      "HTTPIncompleteResponse", "MTLongTask"};
  std::vector<std::string> all = allButTunnel;
  all.insert(all.begin(), "Tunnel");
  const Case cases[] = {
      {nullptr, "", {}},
      {"", "", {}},
      {"Tunnel,bencodingdecode", "Tunnel, BencodingDecode", {"Tunnel", "BencodingDecode"}},
      {"BENCODINGDECODE", "BencodingDecode", {"BencodingDecode"}},
      {"-tunnel",
       "BencodingDecode, Compression, Encryption, PieceChecksum, TorrentTimeout, "
       "HTTPIncompleteResponse, MTLongTask",
       allButTunnel},
      {"all",
       "Tunnel, BencodingDecode, Compression, Encryption, PieceChecksum, TorrentTimeout, "
       "HTTPIncompleteResponse, MTLongTask",
       all},
      {"-all", "", {}},
      {"tunnel -compression", "Tunnel, Compression", {"Tunnel", "Compression"}},
      {"Tunnel Tunnel", "Tunnel, Tunnel", {"Tunnel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv(kVariable, c.value, 1);
    } else {
      unsetenv(kVariable);
    }
    LogCapture capture;
    UnexpectedErrors::Init();
    const std::vector<std::string> logged =
        *c.logged == '\0'
            ? std::vector<std::string>{}
            : std::vector<std::string>{std::string("Unexpected errors: will fail on: ") + c.logged};
    EXPECT_EQ(capture.Lines(), logged);
    EXPECT_EQ(ListedNames(), c.listed);
  }
}

TEST_F(UnexpectedErrorsTest, AWordThatNamesNoCategoryIsReportedAndIgnored) {
  setenv(kVariable, "mt_long_task, Compression", 1);
  LogCapture capture;
  UnexpectedErrors::Init();
  EXPECT_TRUE(capture.Contains("Unexpected errors: unexpected unknown error value mt_long_task"));
  EXPECT_TRUE(capture.Contains("Unexpected errors: will fail on: Compression"));
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"Compression"});
}

TEST_F(UnexpectedErrorsTest, ACheckOfACategoryNotListedReturnsQuietly) {
  setenv(kVariable, "Tunnel", 1);
  LogCapture capture;
  UnexpectedErrors::Init();
  capture.Clear();
  UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(UnexpectedErrorsTest, ACheckOfAListedCategoryStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LogStartEarly();
        DebugOptions::Create();
        setenv(kVariable, "tunnel,BencodingDecode", 1);
        UnexpectedErrors::Init();
        UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
      },
      "Unexpected errors: unexpected error BencodingDecode, stop");
}

}  // namespace
