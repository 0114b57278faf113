#include "gui/desktop/WebUICredentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/SettingsRecords.h"
#include "crypto/Secrets.h"
#include "logging/LogSecrets.h"
#include "net/http/HttpServer.h"

namespace {

class WebUICredentialsTest : public ::testing::Test {
 protected:
  WebUICredentialsTest() { Reset(); }
  ~WebUICredentialsTest() override {
    Reset();
    SetAllowEmptyPassword(true);
  }

  static void Reset() {
    WebUISettings().webui_username.Set("admin");
    WebUISettings().webui_salt.Set(std::string());
    WebUISettings().webui_hashword.Set(Secrets::Blob());
  }
  static Secrets::Blob StoredHash() { return WebUISettings().webui_hashword.Get(); }
};

TEST_F(WebUICredentialsTest, WithNoPasswordSetOnlyTheEmptyPasswordMatches) {
  EXPECT_TRUE(CheckWebUIPassword(""));
  EXPECT_FALSE(CheckWebUIPassword("x"));
  EXPECT_TRUE(CheckWebUICredentials("admin", ""));
  EXPECT_FALSE(CheckWebUICredentials("Admin", ""));
}

TEST_F(WebUICredentialsTest, ASetPasswordPassesAndTheEmptyOneNoLonger) {
  ASSERT_EQ(SetWebUICredentials("admin", "", "pw"), SE_NO_ERROR);
  EXPECT_TRUE(CheckWebUIPassword("pw"));
  EXPECT_FALSE(CheckWebUIPassword(""));
  EXPECT_FALSE(CheckWebUIPassword("pW"));
  EXPECT_FALSE(CheckWebUIPassword("pw "));
  EXPECT_EQ(WebUISettings().webui_salt.Get().size(), 44u);
  EXPECT_EQ(StoredHash().size(), 20u);
  EXPECT_TRUE(CheckWebUICredentials("admin", "pw"));
  EXPECT_FALSE(CheckWebUICredentials("Admin", "pw"));
  EXPECT_FALSE(CheckWebUICredentials("admin", "wrong"));
  EXPECT_TRUE(WebUISettings().webui_password.Get().empty()) << "no plain copy is kept";
}

// A line quoting text as the log's writer leaves it.
std::string Masked(std::string text) {
  text.resize(LogSecrets::Instance().Mask(text.data(), text.size()));
  return text;
}

// However the password comes to be set (the web UI's change of credentials,
// a setting of the API, the configuration file or the environment, the
// store's digest of an earlier start and a request that gives it), a line
// quoting it masks it; a wrong password given is not made known.
TEST_F(WebUICredentialsTest, APasswordIsMaskedInTheLogHoweverItWasSet) {
  // One of its own for each face: the one a face replaces stays masked.
  std::string password;
  struct Face {
    const char* name;
    std::function<void()> set;
  };
  const Face faces[] = {
      {"change of credentials",
       [&] { ASSERT_EQ(SetWebUICredentials("admin", "", password), SE_NO_ERROR); }},
      {"setting", [&] { ASSERT_TRUE(HttpServer::SetWebUIPassword(password.c_str())); }},
      {"stored digest and a request",
       [&] {
         std::string salt;
         Secrets::Blob hash;
         ASSERT_TRUE(HttpServer::HashWebUIPassword(password.c_str(), &salt, &hash));
         WebUISettings().webui_salt.Set(salt);
         WebUISettings().webui_hashword.Set(hash);
         EXPECT_FALSE(CheckWebUICredentials("admin", password + "x"));
         EXPECT_EQ(Masked("p=" + password + "x"), "p=" + password + "x")
             << "a wrong password was made known";
         EXPECT_TRUE(CheckWebUICredentials("admin", password));
       }},
  };
  for (const Face& face : faces) {
    // Apart in every run of seven letters: the log masks any piece of a
    // password held before.
    password = std::string(face.name) + " #QM";
    HttpServer::HoldWebUIPasswordForLog("");
    Reset();
    ASSERT_NE(Masked("p=" + password), "p=***");
    face.set();
    EXPECT_EQ(Masked("p=" + password), "p=***") << face.name;
  }
  HttpServer::HoldWebUIPasswordForLog("");
}

// After a change the password it replaced is masked as well as the new one,
// by every path that changes it, and a request giving the new one (which
// holds it again) keeps the old one masked; an empty new password leaves
// the old one masked too.
TEST_F(WebUICredentialsTest, ThePasswordAChangeReplacedStaysMasked) {
  struct Face {
    const char* name;
    std::function<bool(const std::string& before, const std::string& after)> change;
  };
  const Face faces[] = {
      {"change of credentials",
       [](const std::string& before, const std::string& after) {
         return SetWebUICredentials("admin", before, after) == SE_NO_ERROR;
       }},
      {"setting",
       [](const std::string&, const std::string& after) {
         return HttpServer::SetWebUIPassword(after.c_str());
       }},
  };
  for (const Face& face : faces) {
    SCOPED_TRACE(face.name);
    const std::string before = std::string("QMold-web-pass ") + face.name;
    const std::string after = std::string("QMnew-web-pass ") + face.name;
    HttpServer::HoldWebUIPasswordForLog("");
    Reset();
    ASSERT_TRUE(face.change("", before));
    ASSERT_TRUE(face.change(before, after));
    EXPECT_TRUE(CheckWebUICredentials("admin", after));
    EXPECT_EQ(Masked("old=" + before + " new=" + after), "old=*** new=***");
  }
  const std::string last = "QMlast-web-pass";
  ASSERT_EQ(SetWebUICredentials("admin", "QMnew-web-pass setting", last), SE_NO_ERROR);
  ASSERT_EQ(SetWebUICredentials("admin", last, ""), SE_NO_ERROR);
  EXPECT_EQ(Masked("p=" + last), "p=***");
  // A password set after the removal replaces the removed one, not the
  // absence between them, by either path.
  ASSERT_EQ(SetWebUICredentials("admin", "", "QMnext-web-pass"), SE_NO_ERROR);
  EXPECT_EQ(Masked("p=" + last), "p=***");
  ASSERT_EQ(SetWebUICredentials("admin", "QMnext-web-pass", ""), SE_NO_ERROR);
  ASSERT_TRUE(HttpServer::SetWebUIPassword(""));
  ASSERT_TRUE(HttpServer::SetWebUIPassword("QMthen-web-pass"));
  EXPECT_EQ(Masked("p=QMnext-web-pass"), "p=***");
  HttpServer::HoldWebUIPasswordForLog("");
}

TEST_F(WebUICredentialsTest, TheSamePasswordTwiceGivesTwoDigests) {
  ASSERT_EQ(SetWebUICredentials("admin", "", "pw"), SE_NO_ERROR);
  const Secrets::Blob first = StoredHash();
  ASSERT_EQ(SetWebUICredentials("admin", "pw", "pw"), SE_NO_ERROR);
  const Secrets::Blob second = StoredHash();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(std::string(first.data(), first.data() + first.size()),
            std::string(second.data(), second.data() + second.size()));
  EXPECT_TRUE(CheckWebUIPassword("pw"));
}

TEST_F(WebUICredentialsTest, RefusalsReturnTheirCodesAndChangeNothing) {
  ASSERT_EQ(SetWebUICredentials("admin", "", "pw"), SE_NO_ERROR);
  struct Case {
    const char* name;
    bool allowEmpty;
    std::string user;
    std::string oldPassword;
    std::string newPassword;
    SYNC_ERROR expected;
  };
  const Case cases[] = {
      {"wrong old password", true, "other", "nope", "new", SE_WU_PASSWORD_MISMATCH},
      {"empty old password while one is set", true, "admin", "", "new", SE_WU_PASSWORD_MISMATCH},
      {"no user name, right old password", true, "", "pw", "new", SE_WU_MISSING_USERNAME},
      {"no user name, wrong old password", true, "", "nope", "new", SE_WU_MISSING_USERNAME},
      {"empty new password not allowed", false, "admin", "pw", "", SE_WU_PASSWORD_EMPTY},
      {"no user and empty password not allowed", false, "", "pw", "", SE_WU_PASSWORD_EMPTY},
  };
  for (const Case& c : cases) {
    SetAllowEmptyPassword(c.allowEmpty);
    EXPECT_EQ(SetWebUICredentials(c.user, c.oldPassword, c.newPassword), c.expected) << c.name;
    EXPECT_EQ(SE_WU_PASSWORD_MISMATCH, 1000000000502ULL);
    EXPECT_TRUE(CheckWebUICredentials("admin", "pw")) << c.name;
  }
  EXPECT_EQ(SE_WU_PASSWORD_EMPTY, 1000000000503ULL);
  EXPECT_EQ(SE_WU_MISSING_USERNAME, 1000000000504ULL);
}

TEST_F(WebUICredentialsTest, AnEmptyNewPasswordClearsThePasswordAndAnEmptyNameClearsBoth) {
  ASSERT_EQ(SetWebUICredentials("admin", "", "pw"), SE_NO_ERROR);
  ASSERT_EQ(SetWebUICredentials("admin", "pw", ""), SE_NO_ERROR);
  EXPECT_EQ(StoredHash().size(), 0u);
  EXPECT_TRUE(CheckWebUIPassword(""));
  ASSERT_EQ(SetWebUICredentials("", "", ""), SE_NO_ERROR);
  EXPECT_EQ(WebUISettings().webui_username.Get(), "");
  EXPECT_TRUE(CheckWebUICredentials("", ""));
}

// One thread changes the pair back and forth while another checks 100,000
// times: a check that read the name of one pair and the digest of the other
// would let a mixed pair in.
TEST_F(WebUICredentialsTest, ChecksDuringChangesSeeTheOldOrTheNewPairWhole) {
  ASSERT_EQ(SetWebUICredentials("alice", "", "apple"), SE_NO_ERROR);
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread writer([&] {
    bool alice = true;
    while (!done.load()) {
      const SYNC_ERROR result = alice ? SetWebUICredentials("bob", "apple", "berry")
                                      : SetWebUICredentials("alice", "berry", "apple");
      EXPECT_EQ(result, SE_NO_ERROR);
      if (result != SE_NO_ERROR) return;
      alice = !alice;
      ++changes;
    }
  });
  int mixed = 0;
  int alicePassed = 0;
  int bobPassed = 0;
  for (int i = 0; i < 100000; ++i) {
    if (CheckWebUICredentials("alice", "berry") || CheckWebUICredentials("bob", "apple")) ++mixed;
    if (i % 2 == 0 ? CheckWebUICredentials("alice", "apple")
                   : CheckWebUICredentials("bob", "berry")) {
      ++(i % 2 == 0 ? alicePassed : bobPassed);
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(changes.load(), 0);
  EXPECT_GT(alicePassed + bobPassed, 0);
}

}  // namespace
