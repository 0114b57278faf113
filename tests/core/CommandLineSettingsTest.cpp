#include "core/CommandLineSettings.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

TEST(CommandLineSettingsTest, TypedSettingsTakeTheirValuesAndTheRestIsLeft) {
  auto node = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*node);
  BencEntity settings(BENC_DICT);
  settings.InsertString("net_default_timeout", "45");
  settings.InsertString("proxy_server_enabled", "true");
  settings.InsertString("peer_pending_lowat", "0.25");
  settings.InsertString("async_io", "true");
  settings.InsertString("net.tls.require_mc_tokens", "maybe");
  settings.InsertString("management_server_address", "console:8443");
  settings.InsertString("password", "hunter2");

  LogCapture capture(0xFFFFFFFF);
  ApplyCommandLineSettings(settings, *node);
  EXPECT_EQ(node->GetInt(TransferSettings::kNetDefaultTimeout), 45);
  EXPECT_TRUE(node->GetBool(TransferSettings::kProxyServerEnabled));
  EXPECT_EQ(node->GetDouble(TransferSettings::kPeerPendingLowat), 0.25);
  EXPECT_TRUE(capture.Contains("Command line: using net_default_timeout = \"45\""));
  EXPECT_TRUE(capture.Contains("Command line: using proxy_server_enabled = \"true\""));

  // Fixed by the registry, or not of the setting's type: nothing changes.
  EXPECT_FALSE(node->GetBool(TransferSettings::kAsyncIo));
  EXPECT_TRUE(node->GetBool(TransferSettings::kNetTlsRequireMcTokens));
  EXPECT_TRUE(capture.Contains("Command line: can't set async_io to \"true\""));
  EXPECT_TRUE(capture.Contains("Command line: can't set net.tls.require_mc_tokens to \"maybe\""));

  EXPECT_TRUE(capture.Contains("Command line: management_server_address is no typed setting"));
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

class CommandLineStoreKeysTest : public SettingsFixture {};

// A password given on the command line protects the web UI at once, as the
// store keeps passwords, and nothing but user-settable store keys is taken.
TEST_F(CommandLineStoreKeysTest, AWebUIPasswordBecomesSaltAndDigestAndOtherKeysAreChecked) {
  auto node = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*node);
  BencEntity settings(BENC_DICT);
  settings.InsertString("webui.password", "hunter2-secret");
  settings.InsertString("max_dl_rate", "64");
  settings.InsertString("bind_port", "80");        // its check refuses it
  settings.InsertString("webui.salt", "chosen");   // not for users to set
  settings.InsertString("net_default_timeout", "45");  // a typed setting: not here
  settings.InsertString("no_such_key", "1");

  LogCapture capture(0xFFFFFFFF);
  ApplyCommandLineStoreKeys(settings, *node);
  EXPECT_FALSE(WebUISettings().webui_salt.Get().empty());
  EXPECT_NE(WebUISettings().webui_salt.Get(), "chosen");
  EXPECT_EQ(WebUISettings().webui_hashword.Get().size(), 20u);
  EXPECT_TRUE(WebUISettings().webui_password.Get().empty());
  EXPECT_EQ(Settings::GetValueText(Id("max_dl_rate")), "64");
  EXPECT_EQ(Settings::GetValueText(Id("bind_port")), "0");
  EXPECT_NE(node->GetInt(TransferSettings::kNetDefaultTimeout), 45);
  EXPECT_TRUE(capture.Contains("Command line: using webui.password = \"***\""));
  EXPECT_TRUE(capture.Contains("Command line: can't set bind_port to \"80\""));
  EXPECT_TRUE(capture.Contains("Command line: can't set webui.salt to"));
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

}  // namespace
