/*
 * Runs a table of cipher settings through CipherList and checks whether the SRP entry was found
 * and which colon-separated text TLS gets.
 */
#include "net/CipherList.h"

#include <gtest/gtest.h>

namespace {

TEST(CipherListTest, TlsTextLeavesOutTheSrpPseudoSuite) {
  struct Case {
    const char* setting;
    bool srp;
    const char* tls;
  };
  // Empty items are dropped, and a list with nothing left falls back to one PSK suite.
  const Case cases[] = {
      {"SYNC-SRP;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384", true,
       "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384"},
      {"SYNC-SRP", true, "PSK-AES128-GCM-SHA256"},
      {";;DHE-PSK-AES128-GCM-SHA256;", false, "DHE-PSK-AES128-GCM-SHA256"},
      // Lower case is an ordinary suite name.
      {"sync-srp", false, "sync-srp"},
      {"", false, "PSK-AES128-GCM-SHA256"},
      {" SYNC-SRP", false, " SYNC-SRP"},
  };
  for (const auto& c : cases) {
    const CipherList list(c.setting);
    EXPECT_EQ(list.HasSrp(), c.srp) << c.setting;
    EXPECT_EQ(list.ToTlsCipherString(), c.tls) << c.setting;
  }
}

}  // namespace
