#include <gtest/gtest.h>

#include <string>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "support/RecordingConsole.h"
#include "util/BencodedDict.h"

namespace {

class MCActionGetSettingsTest : public ::testing::Test {
 protected:
  // The "settings" dictionary of the catalogue.
  BencEntity Catalogue(const std::string& fields) {
    const std::string reply =
        console_.Ask(R"({"m":"action","action":"getSettings","token":"s")" + fields + "}");
    BencEntity parsed = BencodedDict::FromJson(reply);
    EXPECT_TRUE(parsed.IsDict()) << reply;
    EXPECT_EQ(parsed.AsDict().Find("complete"), nullptr);
    BencEntity info = BencodedDict::FromJson(parsed.AsDict().GetString("info"));
    EXPECT_TRUE(info.IsDict()) << reply.substr(0, 200);
    const BencEntity* settings = info.AsDict().Find("settings");
    return settings != nullptr ? *settings : BencEntity(BENC_DICT);
  }
  static const BencodedDict& Entry(const BencEntity& catalogue, const char* name) {
    static const BencEntity empty(BENC_DICT);
    const BencEntity* entry = catalogue.AsDict().Find(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry != nullptr ? entry->AsDict() : empty.AsDict();
  }

  ScopedCoreLock coreLock_;
  RecordingConsole console_;
};

TEST_F(MCActionGetSettingsTest, WithoutValuesNoEntryHasAValue) {
  BencEntity catalogue = Catalogue("");
  ASSERT_GT(catalogue.GetMapUnchecked().size(), 300u);
  const std::string json = catalogue.ToJson();
  EXPECT_EQ(json.find("\"value\""), std::string::npos);
  EXPECT_EQ(json.find("\"readOnly\""), std::string::npos);
  // A typed setting and a store key of the console group, each fully described.
  for (const char* name : {"mc_restricted_access", "folders_storage_path"}) {
    const BencodedDict& entry = Entry(catalogue, name);
    EXPECT_NE(entry.Find("type"), nullptr) << name;
    EXPECT_NE(entry.Find("default"), nullptr) << name;
    ASSERT_NE(entry.Find("restart"), nullptr) << name;
    EXPECT_NE(entry.Find("restart")->AsDict().Find("core"), nullptr);
    EXPECT_NE(entry.Find("restart")->AsDict().Find("transfer"), nullptr);
  }
  EXPECT_EQ(Entry(catalogue, "mc_restricted_access").GetString("type"), "boolean");
  EXPECT_EQ(Entry(catalogue, "folders_storage_path").GetString("type"), "string");
  EXPECT_EQ(Entry(catalogue, "low_level_ignorelist").GetString("type"), "multiline-string");
  // A store key of a type the catalogue does not describe: no default.
  const BencodedDict& unknown = Entry(catalogue, "upnp_cached_host");
  EXPECT_EQ(unknown.GetString("type"), "unknown");
  EXPECT_EQ(unknown.Find("default"), nullptr);
  EXPECT_NE(unknown.Find("restart"), nullptr);
}

TEST_F(MCActionGetSettingsTest, ValuesComeWithTheirTypesForms) {
  ASSERT_TRUE(console_.Context()->settings->SetValueFromText(TransferSettings::kMcRestrictedAccess,
                                                             "true"));
  BencEntity catalogue = Catalogue(R"(,"values":true)");
  const BencodedDict& restricted = Entry(catalogue, "mc_restricted_access");
  EXPECT_EQ(restricted.Find("default")->ToJson(), "false");
  EXPECT_EQ(restricted.Find("value")->ToJson(), "true");
  EXPECT_EQ(restricted.Find("readOnly")->ToJson(), "false");
  // Doubles travel as "%f" text, never as JSON numbers.
  bool sawDouble = false;
  for (const auto& [name, entry] : catalogue.GetMapUnchecked()) {
    if (entry.AsDict().GetString("type") != "double") continue;
    sawDouble = true;
    ASSERT_TRUE(entry.AsDict().Find("default")->IsString()) << name;
    const std::string text = entry.AsDict().GetString("default");
    EXPECT_EQ(text.size() - text.find('.'), 7u) << name << " " << text;
  }
  EXPECT_TRUE(sawDouble);
  // Every entry now has a read-only flag; the store's text keys read as text.
  for (const auto& [name, entry] : catalogue.GetMapUnchecked()) {
    EXPECT_NE(entry.AsDict().Find("readOnly"), nullptr) << name;
  }
  EXPECT_TRUE(Entry(catalogue, "folders_storage_path").Find("value")->IsString());
  EXPECT_EQ(Entry(catalogue, "upnp_cached_host").Find("value"), nullptr);
}

}  // namespace
