// The advanced settings page: typed values as the page reads them, and
// changes by name to the settings store and the typed transfer settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "gui/webui/desktop/PerTypeStore.h"
#include "gui/webui/desktop/SyncJSApiFixture.h"
#include "support/LogCapture.h"

namespace {

class SyncJSApiAdvancedTest : public SyncJSApiFixture {
 protected:
  void SetUp() override {
    SyncJSApiFixture::SetUp();
    Agree();
  }
  TransferSettings& Agent() { return *manager_->GetRunContext()->settings; }
  // The listing's item of the setting named name; null when it is not listed.
  static const BencodedDict* Item(const BencEntity& reply, const std::string& name) {
    const BencEntity* list = reply.AsDict().Find("value");
    if (list == nullptr || !list->IsList()) return nullptr;
    for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
      const BencodedDict* item = list->AsList().GetDict(i);
      if (item != nullptr && item->GetString("name") == name) return item;
    }
    return nullptr;
  }
};

TEST_F(SyncJSApiAdvancedTest, TheListingGivesTypedValuesAndDefaults) {
  ASSERT_TRUE(Agent().SetValueFromText(TransferSettings::kFolderRescanInterval, "300"));
  CoreSettings().log_ttl.store(30);
  const BencEntity reply = Call("advancedsettings", BencEntity(BENC_DICT));
  const BencodedDict* rescan = Item(reply, "folder_rescan_interval");
  ASSERT_NE(rescan, nullptr) << reply.ToJson();
  EXPECT_EQ(
      rescan->AsEntity().ToJson(),
      R"({"default_value":"86400","name":"folder_rescan_interval","type":"number","value":"300"})");
  const BencodedDict* ttl = Item(reply, "log_ttl");
  ASSERT_NE(ttl, nullptr);
  EXPECT_EQ(ttl->AsEntity().ToJson(),
            R"({"default_value":"90","name":"log_ttl","type":"number","value":"30"})");
  const BencodedDict* statistics = Item(reply, "send_statistics");
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(statistics->GetString("type"), "boolean");
  EXPECT_FALSE(statistics->GetBool("default_value", true));
  // Keys without the page's flag are not listed.
  EXPECT_EQ(Item(reply, "torrent_check_job_limit"), nullptr);
  EXPECT_EQ(Item(reply, "install_time"), nullptr);
}

TEST_F(SyncJSApiAdvancedTest, EachValueTypeHasItsForm) {
  auto node = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*node);
  ASSERT_TRUE(node->SetValueFromText(TransferSettings::kNetUtp3MaxExpectedRttMs, "5000"));
  BencEntity list(BENC_LIST);
  list.AsList().AppendString("a1", 2);
  list.AsList().AppendString("b2", 2);
  ASSERT_TRUE(node->SetValue(TransferSettings::kAllowedPeers, &list, nullptr));
  ASSERT_TRUE(node->SetValueFromText(TransferSettings::kPeerQueueFactor, "2.5"));
  struct Case {
    uint64_t key;
    const char* expected;
  };
  const Case cases[] = {
      {TransferSettings::kNetUtp3MaxExpectedRttMs, R"({"type":"milliseconds","value":5000})"},
      {TransferSettings::kAllowedPeers,
       R"({"type":"stringList","value":{"allowed_peers":["a1","b2"]}})"},
      // A double does not end the listing: its text.
      {TransferSettings::kPeerQueueFactor, R"({"type":"number","value":"2.500000"})"},
      {TransferSettings::kFolderDefaultsUseRelay, R"({"type":"boolean","value":true})"},
      {TransferSettings::kFolderDefaultsKnownHosts, R"({"type":"string","value":""})"},
  };
  for (const Case& c : cases) {
    BencEntity item(BENC_DICT);
    PerTypeStore store(item.AsDict(), "value", true);
    node->Find(c.key)->Accept(store);
    EXPECT_EQ(item.ToJson(), c.expected);
    BencEntity untyped(BENC_DICT);
    PerTypeStore defaults(untyped.AsDict(), "default_value", false);
    node->Find(c.key)->Accept(defaults);
    EXPECT_EQ(untyped.AsDict().Find("type"), nullptr);
  }
}

TEST_F(SyncJSApiAdvancedTest, ChangesTakeTheFirstStoreKeyAndEveryNamedTransferSetting) {
  uint32_t status = 0;
  // share_file_ttl comes before log_ttl in the key list.
  Call("setadvancedsettings", Params({{"log_ttl", "45"}, {"share_file_ttl", "7"}}),
       kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(CoreSettings().share_file_ttl.load(), 7);
  EXPECT_EQ(CoreSettings().log_ttl.load(), 90);
  // A transfer setting the page does not show still changes.
  Call("setadvancedsettings", Params({{"torrent_check_job_limit", "9"}}), kSyncApiSourceWebui,
       &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(Agent().GetInt(TransferSettings::kTorrentCheckJobLimit), 9);
}

TEST_F(SyncJSApiAdvancedTest, RefusedChangesAnswerFailedToSetProperty) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> params;
    bool stored;
  };
  const Case cases[] = {
      {{{"send_statistics", "yes"}}, false},
      {{{"no_such_setting", "1"}}, false},
      {{{"folder_rescan_interval", "soon"}}, false},
      // A transfer setting stored in the same request carries it.
      {{{"send_statistics", "yes"}, {"folder_rescan_interval", "600"}}, true},
      {{{"send_statistics", "1"}}, true},
  };
  for (const Case& c : cases) {
    BencEntity params(BENC_DICT);
    for (const auto& [key, value] : c.params) params.InsertString(key, value);
    uint32_t status = 0;
    const BencEntity reply = Call("setadvancedsettings", params, kSyncApiSourceWebui, &status);
    EXPECT_EQ(status, c.stored ? 200u : 500u) << params.ToJson();
    if (!c.stored) {
      EXPECT_EQ(reply.AsDict().GetString("error"), "Failed to set property");
    }
  }
  EXPECT_EQ(CoreSettings().send_statistics.load(), 1);
  CoreSettings().send_statistics.store(0);
  // A text the store key refuses is taken by the action and dropped, logged.
  LogCapture log;
  uint32_t status = 0;
  Call("setadvancedsettings", Params({{"log_ttl", "many"}}), kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(CoreSettings().log_ttl.load(), 90);
  EXPECT_TRUE(log.Contains("AdvancedSettings: Ignored invalid value \"many\" for \"log_ttl\""));
}

}  // namespace
