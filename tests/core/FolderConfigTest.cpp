// Folder configurations (per configuration host, and the process-wide
// default from the configuration file or the console) and their cache in the
// core state file.
#include "core/FolderConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FolderConfigCache.h"
#include "core/FolderKey.h"
#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/SyncSecret.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

using Groups = FolderConfig::Groups;

Groups MakeGroups(const std::vector<std::vector<std::string>>& texts) {
  Groups groups;
  for (const auto& group : texts) {
    groups.emplace_back();
    for (const std::string& text : group) groups.back().emplace_back(text);
  }
  return groups;
}

std::shared_ptr<FolderConfig> MakeConfig(int32_t source,
                                         const std::vector<std::vector<std::string>>& trackers) {
  auto config = std::make_shared<FolderConfig>(source);
  config->SetLists(MakeGroups(trackers), {}, {});
  return config;
}

// The address texts of the groups, one text per group.
std::vector<std::string> Texts(const Groups& groups) {
  std::vector<std::string> texts;
  for (const auto& group : groups) {
    std::string text;
    for (const ConfigAddress& address : group)
      text += (text.empty() ? "" : " ") + address.HostString();
    texts.push_back(text);
  }
  return texts;
}

// The address texts of a list's groups, one text per group.
std::vector<std::string> Texts(const ServerAddressList& list) {
  Groups groups;
  for (const ServerAddressList::Group& group : list.GetGroups()) groups.push_back(group.addresses);
  return Texts(groups);
}

BencEntity Parse(const std::string& bytes) {
  bool parsed = false;
  BencEntity value = BencodedDict::Parse(bytes.data(), bytes.size(), &parsed);
  EXPECT_TRUE(parsed) << bytes;
  // Parsed strings refer to the text, which goes with the caller's line.
  value.MakeOwned();
  return value;
}

// The "folder_configs" pair as the cache writes it into the state file.
std::string SavedSection() {
  BencStreamWriter writer;
  FolderConfigCache::Save(writer);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(bytes.begin(), bytes.end());
}

void LoadSection(const std::string& list) {
  const BencEntity state = Parse("d14:folder_configs" + list + "e");
  FolderConfigCache::Load(state.AsDict());
}

std::shared_ptr<FolderKey> KeyWithHost(const std::string& host) {
  std::string text = SyncSecret::GenerateNew().Text();
  if (!host.empty()) text += "@" + host;
  return FolderKey::FromSecretString(Secrets::String(text), 1);
}

class FolderConfigTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    FolderConfig::ClearAll();
  }
  void TearDown() override {
    FolderConfig::ClearAll();
    SettingsFixture::TearDown();
  }
  LogCapture log_{0xFFFFFFFF};
};

// A default of equal or higher source replaces the installed one; only the
// configuration file's resists being cleared.
TEST_F(FolderConfigTest, TheDefaultFollowsTheRankOfItsSource) {
  struct Case {
    const char* name;
    int installed;  // -1: none
    int offered;    // -1: an empty pointer
    bool changes;
    const char* line;
  };
  const Case cases[] = {
      {"file over nothing", -1, 2, true, "FolderConfig: Setting new default folder config"},
      {"console after file", 2, 1, false, "FolderConfig: Skip setting new default folder config"},
      {"host after console", 1, 0, false, "FolderConfig: Skip setting new default folder config"},
      {"clearing the file's", 2, -1, false,
       "FolderConfig: don't allow to reset FolderConfig from the configuration file"},
      {"console after console", 1, 1, true, "FolderConfig: Setting new default folder config"},
      {"file after console", 1, 2, true, "FolderConfig: Setting new default folder config"},
      {"clearing the console's", 1, -1, true, "FolderConfig: Setting new default folder config"},
      {"clearing nothing", -1, -1, false, "FolderConfig: don't set the same config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderConfig::ClearAll();
    std::shared_ptr<FolderConfig> installed;
    if (c.installed >= 0) {
      installed = MakeConfig(c.installed, {{"installed:1"}});
      ASSERT_TRUE(FolderConfig::SetDefault(installed));
    }
    const auto offered = c.offered >= 0 ? MakeConfig(c.offered, {{"offered:1"}}) : nullptr;
    log_.Clear();
    EXPECT_EQ(FolderConfig::SetDefault(offered), c.changes);
    EXPECT_TRUE(log_.Contains(c.line));
    const std::shared_ptr<FolderConfig> expected = c.changes ? offered : installed;
    if (expected != nullptr) {
      // A default answers for every host.
      EXPECT_EQ(FolderConfig::Get("any.example"), expected);
      EXPECT_EQ(FolderConfig::GetForKey(KeyWithHost("other.example")), expected);
    } else {
      EXPECT_EQ(FolderConfig::Get("any.example")->GetSource(), FolderConfig::kSourceHost);
    }
  }
  // The same object again changes nothing.
  const auto config = MakeConfig(1, {{"a:1"}});
  ASSERT_TRUE(FolderConfig::SetDefault(config));
  log_.Clear();
  EXPECT_FALSE(FolderConfig::SetDefault(config));
  EXPECT_TRUE(log_.Contains("FolderConfig: don't set the same config"));
}

TEST_F(FolderConfigTest, AHostSharesItsConfigurationWhileSomeoneHoldsIt) {
  CoreSettings().config_refresh_interval.store(1234);
  auto first = FolderConfig::Get("h.example");
  EXPECT_EQ(FolderConfig::Get("h.example"), first);
  EXPECT_NE(FolderConfig::Get("other.example"), first);
  EXPECT_FALSE(first->IsResolved());
  EXPECT_EQ(first->GetRefreshInterval(), 1234);
  first->SetLists(MakeGroups({{"t:1"}}), {}, {});
  EXPECT_TRUE(first->IsResolved());
  EXPECT_EQ(first->GetRefreshInterval(), 0);
  first.reset();
  const auto again = FolderConfig::Get("h.example");
  EXPECT_FALSE(again->IsResolved());
  EXPECT_TRUE(again->GetTrackers().Empty());

  // Keys without a host share the built-in one.
  const auto plain = KeyWithHost("");
  EXPECT_EQ(FolderConfig::GetHostName(plain), FolderConfig::kDefaultHost);
  EXPECT_EQ(FolderConfig::GetHostName(KeyWithHost("h.example")), "h.example");
  EXPECT_EQ(FolderConfig::GetForKey(KeyWithHost("h.example")), again);
  // An empty list gives the shared empty group.
  EXPECT_TRUE(again->PickTrackerGroup(plain).empty());
  EXPECT_TRUE(again->PickRelayGroup(plain, PeerID::NewRandom()).empty());
}

TEST_F(FolderConfigTest, ConfigurationsDifferOnlyInTheirLists) {
  const auto base = MakeConfig(0, {{"a:1", "b:2"}, {"c:3"}});
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> trackers;
    bool differs;
  };
  const Case cases[] = {
      {"same lists, other source", {{"a:1", "b:2"}, {"c:3"}}, false},
      {"an address more", {{"a:1", "b:2", "d:4"}, {"c:3"}}, true},
      {"another text", {{"a:1", "b:9"}, {"c:3"}}, true},
      {"a group less", {{"a:1", "b:2"}}, true},
      {"groups swapped", {{"c:3"}, {"a:1", "b:2"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base->Differs(*MakeConfig(2, c.trackers)), c.differs);
  }
  auto relays = MakeConfig(0, {{"a:1", "b:2"}, {"c:3"}});
  relays->SetLists(MakeGroups({{"a:1", "b:2"}, {"c:3"}}), MakeGroups({{"r:1"}}), {});
  EXPECT_TRUE(base->Differs(*relays));
}

TEST_F(FolderConfigTest, StoredGroupsAreReadUntilTheFirstBadElement) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> groups;
    const char* line;  // "" when none
  };
  const std::string compact = "ld4:addr6:" + std::string("\x0a\x00\x00\x01\x1f\x90", 6) +
                              "5:addr618:" + std::string(15, '\0') +
                              std::string("\x01\x00\x50", 3) + "5:addrsl3:t:1eee";
  const Case cases[] = {
      {"texts only", "ld5:addrsl3:a:15:b.c:2eed5:addrsl3:d:3eee", {"a:1 b.c:2", "d:3"}, ""},
      // Compact forms first, then the texts in list order.
      {"compact and texts", compact, {"10.0.0.1:8080 [::1]:80 t:1"}, ""},
      {"second element an integer",
       "ld5:addrsl3:a:1eei5ee",
       {},
       "FolderConfig: Failed to read dict from trackers:1"},
      {"a 5-byte address stops the read",
       "ld5:addrsl3:a:1eed4:addr5:12345e"
       "d5:addrsl3:z:1eee",
       {"a:1", ""},
       "FolderConfig: Failed to read addr from trackers:1"},
      {"not a list", "i3e", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const BencEntity config = Parse("d8:trackers" + c.list + "e");
    EXPECT_EQ(Texts(FolderConfig::ReadAddressGroups(config.AsDict(), "trackers")), c.groups);
    if (*c.line != '\0') {
      EXPECT_TRUE(log_.Contains(c.line));
    }
  }
}

// The cache's section: one entry per host, the console's default under
// "default"; the npm bencode package reads it as written.
TEST_F(FolderConfigTest, TheCacheWritesEachHostAndTheConsoleDefault) {
  const auto held = FolderConfig::Get("a.example");
  held->SetLists(MakeGroups({{"t1:1", "t2:2"}}), MakeGroups({{"r:3"}}), MakeGroups({{"p:4"}}));
  FolderConfig::Get("gone.example");  // released at once
  ASSERT_TRUE(FolderConfig::SetDefault(MakeConfig(1, {{"c:5"}})));
  const std::string section = SavedSection();
  const std::string expected =
      "14:folder_configsl"
      "d4:host9:a.example6:configd8:trackersld5:addrsl4:t1:14:t2:2eee"
      "6:relaysld5:addrsl3:r:3eee19:mobile_push_proxiesld5:addrsl3:p:4eee7:refreshi0eee"
      "d4:host7:default6:configd8:trackersld5:addrsl3:c:5eee"
      "6:relaysle19:mobile_push_proxiesle7:refreshi0eee"
      "e";
  EXPECT_EQ(section, expected);

  TempFolder folder;
  const std::string written = folder.Write("state.benc", "d" + section + "e");
  ASSERT_EQ(RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "decode", written,
                              folder / "decoded.benc"},
                             folder / "stdout"),
            0);
  // The package's canonical form sorts the keys; the values are the same.
  BencEntity ours = Parse("d" + section + "e");
  EXPECT_TRUE(Parse(ReadFileText(folder / "decoded.benc")).Equals(ours));

  // A configuration file's default is never written; the expired host is
  // gone from the registry.
  ASSERT_TRUE(FolderConfig::SetDefault(MakeConfig(2, {{"f:6"}})));
  const std::string withFile = SavedSection();
  EXPECT_EQ(withFile.find("7:default"), std::string::npos);
  EXPECT_EQ(withFile.find("f:6"), std::string::npos);
  EXPECT_EQ(withFile.find("gone.example"), std::string::npos);
}

TEST_F(FolderConfigTest, TheCacheRestoresHostsAndTheConsoleDefaultOnce) {
  const std::string config = "d8:trackersld5:addrsl3:t:1eee7:refreshi77ee";
  LoadSection(
      "l"
      "d4:host1:h6:config" +
      config +
      "e"
      "d4:host1:h6:configd8:trackersld5:addrsl3:x:9eeeee"
      "i5e"
      "d4:host1:n6:config3:abce"
      "d4:host7:default6:configdee"
      "e");
  EXPECT_TRUE(log_.Contains("Skipping duplicate cache entry for \"h\""));
  EXPECT_TRUE(log_.Contains("FolderConfigCache: Initializing domain h:"));
  // The console's empty default stands for every host now.
  const auto fallback = FolderConfig::Get("h");
  EXPECT_EQ(fallback->GetSource(), FolderConfig::kSourceConsole);
  EXPECT_TRUE(fallback->GetTrackers().Empty());
  EXPECT_EQ(fallback->GetRefreshInterval(), 3600);
  ASSERT_TRUE(FolderConfig::SetDefault(nullptr));

  const auto cached = FolderConfig::Get("h");
  EXPECT_EQ(cached->GetSource(), FolderConfig::kSourceHost);
  EXPECT_TRUE(cached->IsResolved());
  EXPECT_EQ(cached->GetRefreshInterval(), 77);
  EXPECT_EQ(Texts(cached->GetTrackers()), std::vector<std::string>{"t:1"});
  // "n" had no dictionary: nothing was made for it.
  EXPECT_FALSE(FolderConfig::Get("n")->IsResolved());

  // A host some folder already holds, filled: the cached copy is skipped.
  log_.Clear();
  FolderConfigCache::Remove("h");
  LoadSection("ld4:host1:h6:config" + config + "ee");
  EXPECT_TRUE(log_.Contains("Already resolved h. Skipping cached version."));
}

// A folder's discovery takes its configuration out of the cache; stopping
// the transfers pins every live one again, and a save after the folder is
// gone forgets its host.
TEST_F(FolderConfigTest, TakenConfigurationsLiveWithTheirHoldersUntilRetained) {
  LoadSection("ld4:host1:h6:configd8:trackersld5:addrsl3:t:1eeeeee");
  const auto key = KeyWithHost("h");
  auto taken = FolderConfig::TakeForKey(key);
  EXPECT_EQ(Texts(taken->GetTrackers()), std::vector<std::string>{"t:1"});
  EXPECT_EQ(&taken->PickTrackerGroup(key), &taken->GetTrackers().GetGroups()[0]);
  // Registered only: one entry.
  std::string section = SavedSection();
  EXPECT_EQ(section.find("4:host1:h"), section.rfind("4:host1:h"));

  FolderConfigCache::RetainAll();
  section = SavedSection();
  EXPECT_NE(section.find("4:host1:h"), section.rfind("4:host1:h"));

  // Released and no longer pinned: the next save drops it.
  FolderConfigCache::Remove("h");
  taken.reset();
  EXPECT_EQ(SavedSection(), "14:folder_configsle");
  EXPECT_FALSE(FolderConfig::Get("h")->IsResolved());

  const auto forgotten = FolderConfig::Get("f");
  FolderConfig::Forget("f");
  EXPECT_NE(FolderConfig::Get("f"), forgotten);
}

}  // namespace
