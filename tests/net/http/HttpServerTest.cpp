// The web UI credential pieces of the HTTP server: the password's salt and
// hash, and the value checks of the user name and the address restriction.
#include "net/http/HttpServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/SettingsRecords.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "util/Base64.h"

namespace {

TEST(HttpServerTest, RestrictionListsAreCheckedEntryByEntry) {
  struct Case {
    const char* text;
    int code;
  };
  const Case kCases[] = {
      {"", 0},
      {"192.168.0.0/16", 0},
      {"192.168.0.0/32", 1},
      {"192.168.0.0/0", 1},
      {"192.168.0.0/", 1},
      {"10.0.0.0/255.0.0.0", 0},
      {"10.0.0.0/255.255.255.255", 0},
      {"10.0.0.0/255.0.255.0", 2},
      {"10.0.0.0/192.0.0.0", 0},
      {"10.0.0.0/128.0.0.0", 2},
      {"10.0.0.0/1", 0},
      {"0.0.0.0/8", 2},
      {"0.0.0.0", 2},
      {"fe80::1%em0", 0},
      {"::1/ignored", 0},
      {"hostname", 1},
      {"10.0.0.1, 10.0.0.2,", 0},
      {"10.0.0.1,hostname,0.0.0.0", 1},
      {"10.0.0.1,0.0.0.0,hostname", 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HttpServer::ValidateWebUIRestrict(c.text), c.code) << c.text;
  }
  EXPECT_EQ(HttpServer::ValidateWebUIRestrict(nullptr), 0);
}

TEST(HttpServerTest, UserNameMustNotBeEmpty) {
  EXPECT_EQ(HttpServer::ValidateWebUIUsername(nullptr), 2);
  EXPECT_EQ(HttpServer::ValidateWebUIUsername(""), 2);
  EXPECT_EQ(HttpServer::ValidateWebUIUsername("admin"), 0);
}

TEST(HttpServerTest, PasswordBecomesAFreshSaltAndItsHash) {
  WebUISettingsRecord& webui = WebUISettings();
  // The settings are the process's: a later test of this program expects no
  // password set.
  struct Unset {
    ~Unset() {
      WebUISettingsRecord& record = WebUISettings();
      std::lock_guard<std::mutex> lock(SettingValueLock());
      record.webui_hashword.Locked() = Secrets::Blob();
      record.webui_salt.Locked().clear();
    }
  } unset;
  webui.webui_password.Set("typed in");
  // No word of the log's: the process holds a password it was given for the
  // log's mask until it exits, and would mask that word in a later test's
  // lines ("Bad username/password").
  ASSERT_TRUE(HttpServer::SetWebUIPassword("q7:Xv2k9"));
  EXPECT_EQ(webui.webui_password.Get(), "");
  const std::string salt = webui.webui_salt.Get();
  ASSERT_EQ(salt.size(), 44u);
  EXPECT_EQ(DecodeBase64(salt).size(), 32u);

  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  const std::string salted = salt + "q7:Xv2k9";
  unsigned char expected[20];
  ASSERT_TRUE(sha1->Update(salted.data(), salted.size()).Final(expected, sizeof(expected)));
  const Secrets::Blob hash = webui.webui_hashword.Get();
  ASSERT_EQ(hash.size(), sizeof(expected));
  EXPECT_EQ(memcmp(hash.data(), expected, sizeof(expected)), 0);

  // The same password again: another salt, another hash.
  ASSERT_TRUE(HttpServer::SetWebUIPassword("q7:Xv2k9"));
  EXPECT_NE(webui.webui_salt.Get(), salt);
  EXPECT_FALSE(webui.webui_hashword.Get() == hash);
}

}  // namespace
