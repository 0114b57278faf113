// The settings store's key tables and the typed access to keys: look-ups,
// value and default texts, checks of values given as text, and setting them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/SettingsFixture.h"
#include "support/LogCapture.h"

namespace {

class SettingsKeysTest : public SettingsFixture {};

TEST_F(SettingsKeysTest, TablesHoldEveryKeyOnceInTableOrder) {
  EXPECT_EQ(Settings::GetTable(0).count, 150u);
  EXPECT_EQ(Settings::GetTable(1).count, 10u);
  std::set<std::string> names;
  for (uint32_t table = 0; table < Settings::kTableCount; ++table) {
    const SettingsTable& keys = Settings::GetTable(table);
    for (uint32_t row = 0; row < keys.count; ++row) {
      EXPECT_TRUE(names.insert(keys.keys[row].name).second) << keys.keys[row].name;
      EXPECT_EQ(Settings::FindKey(keys.keys[row].name), Settings::MakeId(table, row));
    }
  }
  EXPECT_EQ(Settings::FindKey("install_time"), 0u);
  EXPECT_EQ(Settings::FindKey("marlund_cpu_max_cache_size"), 149u);
  EXPECT_EQ(Settings::FindKey("webui.enable"), 0x10000u);
  EXPECT_EQ(Settings::FindKey("webui.update_message"), 0x10009u);
  EXPECT_EQ(Settings::FindKey("no_such_key"), kNoSetting);
  EXPECT_EQ(Settings::FindKey("WEBUI.ENABLE"), kNoSetting);
}

TEST_F(SettingsKeysTest, RowsCarryTheirTypeDefaultAndGroups) {
  struct Row {
    const char* key;
    SettingType type;
    const char* defaultText;
    uint32_t groups;
    bool checked;
  };
  const uint32_t kU = SETTING_USER_SETTABLE;
  const uint32_t kC = SETTING_GROUP_CONSOLE;
  const uint32_t kA = SETTING_GROUP_ADVANCED;
  const uint32_t kR = SETTING_RESTART_CORE;
  const Row kRows[] = {
      {"install_time", SETTING_INT64, "0", 0, false},
      {"share_link_server", SETTING_CSTRING, "https://link.quorvex.com/", 0, false},
      {"share_file_ttl", SETTING_INT32, "3", kA, true},
      {"mainWndLocation", SETTING_BLOB_FIXED, "", 0, false},
      {"downloads_folder_path", SETTING_CSTRING, "", kC | kR, false},
      {"enable_history_reporter", SETTING_BOOL, "true", kA | kR, false},
      {"check_update", SETTING_BOOL, "false", kU | kC, false},
      {"language", SETTING_INT32, "-1", kU, false},
      {"computer_id", SETTING_RAW, "", 0, false},
      {"peer_id", SETTING_BLOB, "", 0, false},
      {"tracker_mode", SETTING_CSTRING, "lb", kC, true},
      {"logger_mask", SETTING_INT32, "-1", kU, true},
      {"upnp_cached_host", SETTING_STDSTRING, "", kC, false},
      {"net.disable_ipv6", SETTING_BOOL, "true", kU | kC, false},
      {"net.disable_incoming_ipv6", SETTING_BOOL, "false", kU | kC | kR, false},
      {"net.utp2_max_rate", SETTING_INT64, "125829120", kC, true},
      {"bind_port", SETTING_INT32, "0", kU, true},
      {"actual_bind_port", SETTING_INT32, "0", 0, true},
      {"webui.enable", SETTING_INT8, "1", 0, true},
      {"webui.username", SETTING_RAW, "admin", kU, true},
      {"webui.restrict", SETTING_RAW, "", kU, true},
      {"webui.port", SETTING_INT32, "8888", kU, true},
  };
  for (const Row& row : kRows) {
    const SettingId id = Id(row.key);
    const SettingDescriptor* key = Settings::GetKey(id);
    ASSERT_NE(key, nullptr) << row.key;
    EXPECT_EQ(Settings::GetKeyType(id), row.type) << row.key;
    EXPECT_EQ(Settings::GetDefaultText(id), row.defaultText) << row.key;
    EXPECT_EQ(key->flags & ~kSettingTypeMask, row.groups) << row.key;
    EXPECT_EQ(key->validator != nullptr, row.checked) << row.key;
    // After a load without the key, the value is the default.
    if (row.type != SETTING_BLOB_FIXED && row.type != SETTING_BLOB &&
        row.type != SETTING_STDSTRING) {
      EXPECT_EQ(Settings::GetValueText(id), row.defaultText) << row.key;
    }
  }
  EXPECT_EQ(Settings::GetKey(Id("mainWndLocation"))->extra, 16u);
  EXPECT_TRUE(Settings::RequiresCoreRestart("worker_threads_count"));
  EXPECT_FALSE(Settings::RequiresCoreRestart("upnp"));
  EXPECT_FALSE(Settings::RequiresCoreRestart("no_such_key"));
}

TEST_F(SettingsKeysTest, IdsOfNoKeyAreReportedAndRefused) {
  LogCapture capture;
  for (SettingId id : {kNoSetting, 0x20000u, Settings::MakeId(0, 150), Settings::MakeId(1, 10)}) {
    EXPECT_EQ(Settings::GetKey(id), nullptr) << id;
    EXPECT_EQ(Settings::GetKeyType(id), -1) << id;
    EXPECT_EQ(Settings::GetBoolValue(id), -1) << id;
    EXPECT_EQ(Settings::GetValueText(id), "") << id;
    EXPECT_EQ(Settings::Validate(id, "1", false), kSettingNotSupported) << id;
    EXPECT_FALSE(Settings::SetValue(id, "1")) << id;
  }
  EXPECT_TRUE(capture.Contains("assert failed"));
  EXPECT_EQ(Settings::GetBoolValue(Id("upnp")), 1);
  EXPECT_EQ(Settings::GetBoolValue(Id("bind_port")), -1);
}

TEST_F(SettingsKeysTest, ValidateAppliesTheCallerTheKeyCheckAndTheType) {
  struct Case {
    const char* key;
    const char* text;
    int code;
  };
  const Case kCases[] = {
      // The keys' own checks.
      {"share_file_ttl", "1000", kSettingValid},
      {"share_file_ttl", "1001", kSettingOutOfRange},
      {"share_file_ttl", "0", kSettingOutOfRange},
      {"share_file_ttl", "x", kSettingNotWellFormed},
      {"bind_port", "1024", kSettingOutOfRange},
      {"bind_port", "0", kSettingValid},
      {"bind_port", "1025", kSettingValid},
      {"bind_port", "0x401", kSettingValid},
      {"bind_port", "65536", kSettingOutOfRange},
      {"bind_port", "-1", kSettingOutOfRange},
      {"bind_port", "", kSettingNotWellFormed},
      {"webui.username", "", kSettingOutOfRange},
      {"webui.username", "admin", kSettingValid},
      {"tracker_mode", "LB", kSettingNotSupported},
      {"tracker_mode", "ha", kSettingValid},
      {"net.utp2_congestion", "cubic", kSettingValid},
      {"net.utp2_congestion", "reno", kSettingNotSupported},
      {"gui.update_rate", "99", kSettingOutOfRange},
      {"gui.update_rate", "20000", kSettingOutOfRange},
      {"gui.update_rate", "19999", kSettingValid},
      {"logger_mask", "255", kSettingValid},
      {"logger_mask", "256", kSettingOutOfRange},
      {"net.utp2_max_rate", "2147483647", kSettingValid},
      {"net.utp2_max_rate", "2147483648", kSettingOutOfRange},
      {"max_active_uploads", "0", kSettingOutOfRange},
      {"webui.enable", "2", kSettingOutOfRange},
      {"webui.restrict", "10.0.0.0/8", kSettingValid},
      {"webui.restrict", "hostname", kSettingNotWellFormed},
      {"bind_interface", "eth0 | 10.0.0.0/8", kSettingValid},
      {"bind_interface", "10.0.0.1 10.0.0.2", kSettingValid},
      {"bind_interface", "|", kSettingNotSupported},
      // The type: whole numbers with a base prefix, within the type's range,
      // also behind a key check that allows more.
      {"md_update_interval", "0x10", kSettingValid},
      {"md_update_interval", "010", kSettingValid},
      {"md_update_interval", "12abc", kSettingNotWellFormed},
      {"language", "-2147483648", kSettingValid},
      {"md_update_interval", "-1", kSettingOutOfRange},
      {"md_update_interval", "3000000000", kSettingOutOfRange},
      {"max_dl_rate", "3000000000", kSettingOutOfRange},
      {"log_size", "3000000000", kSettingValid},
      {"log_size", "99999999999999999999", kSettingOutOfRange},
      {"log_size", "1.5", kSettingNotWellFormed},
      {"upnp", "TRUE", kSettingValid},
      {"upnp", "False", kSettingValid},
      {"upnp", "1", kSettingValid},
      {"upnp", "yes", kSettingNotWellFormed},
      {"upnp", "2", kSettingNotWellFormed},
      // Texts and blobs take any text.
      {"net.friendly_name", "anything", kSettingValid},
      {"upnp_cached_host", "x", kSettingValid},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Settings::Validate(Id(c.key), c.text, false), c.code) << c.key << " = " << c.text;
  }
  EXPECT_EQ(Settings::Validate(Id("net.enable_api"), "true", true), kSettingNotAllowed);
  EXPECT_EQ(Settings::Validate(Id("upnp"), "yes", true), kSettingNotWellFormed);
  EXPECT_EQ(Settings::Validate(Id("upnp"), "true", true), kSettingValid);
}

// Every integer key of every table without a check of its own: its default
// text is valid, and one whose default is not below zero (a count, a
// size, an interval) refuses a value below zero, written in any base, and
// SetValue keeps the old value; one whose default is below zero takes it.
TEST_F(SettingsKeysTest, EveryIntegerKeyTakesOnlyWhatItsRowAllows) {
  size_t walked = 0;
  for (uint32_t table = 0; table < Settings::kTableCount; ++table) {
    const SettingsTable& keys = Settings::GetTable(table);
    for (uint32_t row = 0; row < keys.count; ++row) {
      const SettingDescriptor& key = keys.keys[row];
      const SettingId id = Settings::MakeId(table, row);
      const SettingType type = key.Type();
      if (type != SETTING_INT32 && type != SETTING_INT64) continue;
      if (key.validator != nullptr) continue;
      ++walked;
      EXPECT_EQ(Settings::Validate(id, Settings::GetDefaultText(id), false), kSettingValid)
          << key.name;
      const int below = key.defaultValue >= 0 ? kSettingOutOfRange : kSettingValid;
      for (const char* text : {"-5", "-1", "-0x10"}) {
        EXPECT_EQ(Settings::Validate(id, text, false), below) << key.name << " " << text;
      }
      EXPECT_EQ(Settings::Validate(id, "0", false), kSettingValid) << key.name;
    }
  }
  EXPECT_GE(walked, 40u);
  const SettingId interval = Settings::FindKey("config_save_interval");
  EXPECT_FALSE(Settings::SetValue(interval, "-5"));
  EXPECT_EQ(CoreSettings().config_save_interval.load(), 600);
  EXPECT_TRUE(Settings::SetValue(interval, "30"));
  EXPECT_EQ(CoreSettings().config_save_interval.load(), 30);
}

TEST_F(SettingsKeysTest, SetValueStoresTheCheckedValueOrNothing) {
  struct Case {
    const char* key;
    const char* text;
    bool stored;
    const char* value;  // the value text afterwards
  };
  const Case kCases[] = {
      {"md_update_interval", "0x10", true, "16"},
      {"md_update_interval", "-7", false, "16"},
      {"md_update_interval", "3000000000", false, "16"},
      {"md_update_interval", "12abc", false, "16"},
      {"log_size", "3000000000", true, "3000000000"},
      {"webui.enable", "0", true, "0"},
      {"upnp", "false", true, "false"},
      {"upnp", "TRUE", true, "true"},
      {"upnp", "0", true, "false"},
      {"upnp", "yes", false, "false"},
      {"bind_port", "1024", false, "0"},
      {"bind_port", "20000", true, "20000"},
      {"tracker_mode", "LB", false, "lb"},
      {"tracker_mode", "ha", true, "ha"},
      {"net.friendly_name", "kitchen", true, "kitchen"},
      {"webui.username", "", false, "admin"},
      {"webui.username", "operator", true, "operator"},
      {"webui.update_message", "", true, ""},
      {"bind_interface", "lo", true, "lo"},
      {"bind_interface", "|", false, "lo"},
      {"bind_interface", "", true, ""},
  };
  for (const Case& c : kCases) {
    const SettingId id = Id(c.key);
    EXPECT_EQ(Settings::SetValue(id, c.text), c.stored) << c.key << " = " << c.text;
    EXPECT_EQ(Settings::GetValueText(id), c.value) << c.key << " = " << c.text;
  }
  EXPECT_FALSE(Settings::SetValue(Id("upnp_cached_host"), "host"));
  EXPECT_FALSE(Settings::SetValue(Id("peer_id"), "id"));
  EXPECT_FALSE(Settings::SetValue(Id("mainWndLocation"), "x"));
  EXPECT_EQ(CoreSettings().upnp_cached_host.Get(), "");
  // A text is read up to its first NUL byte.
  EXPECT_TRUE(Settings::SetValue(Id("net.friendly_name"), std::string("front\0back", 10)));
  EXPECT_EQ(CoreSettings().net_friendly_name.Get(), "front");
}

TEST_F(SettingsKeysTest, NormalizedTextsAreThoseTheValueTextsCompareWith) {
  struct Case {
    const char* key;
    const char* text;
    const char* normalized;
    bool reported;
  };
  const Case kCases[] = {
      {"upnp", "1", "true", false},
      {"upnp", "True", "true", false},
      {"upnp", "0", "false", false},
      {"upnp", "false", "false", false},
      {"upnp", "yes", "false", true},
      {"md_update_interval", "0x10", "0x10", false},
      {"net.friendly_name", " a ", " a ", false},
      {"webui.username", "x", "x", true},
      {"upnp_cached_host", "x", "x", true},
  };
  for (const Case& c : kCases) {
    LogCapture capture;
    EXPECT_EQ(Settings::NormalizeValueText(Id(c.key), c.text), c.normalized) << c.key;
    EXPECT_EQ(capture.Contains("assert failed"), c.reported) << c.key << " = " << c.text;
  }
}

TEST_F(SettingsKeysTest, CollectKeysTakesTheGroupsInKeyOrder) {
  std::vector<SettingId> advanced;
  Settings::CollectKeys(advanced, SETTING_GROUP_ADVANCED);
  ASSERT_FALSE(advanced.empty());
  EXPECT_EQ(advanced.front(), Id("share_file_ttl"));
  EXPECT_EQ(advanced.back(), Id("ignore_mtime_assign_errors"));
  EXPECT_TRUE(std::is_sorted(advanced.begin(), advanced.end()));
  for (SettingId id : advanced) {
    EXPECT_NE(Settings::GetKey(id)->flags & SETTING_GROUP_ADVANCED, 0u);
  }

  std::vector<SettingId> listed;
  Settings::CollectKeys(listed, SETTING_GROUP_CONSOLE | SETTING_GROUP_ADVANCED | 0xf);
  size_t expected = 0;
  for (uint32_t table = 0; table < Settings::kTableCount; ++table) {
    const SettingsTable& keys = Settings::GetTable(table);
    for (size_t row = 0; row < keys.count; ++row) {
      if ((keys.keys[row].flags & 0xc0) != 0) ++expected;
    }
  }
  EXPECT_EQ(listed.size(), expected);

  std::vector<SettingId> none;
  Settings::CollectKeys(none, kSettingTypeMask);
  EXPECT_TRUE(none.empty());

  LogCapture capture;
  Settings::CollectKeys(listed, SETTING_GROUP_ADVANCED);
  EXPECT_TRUE(capture.Contains("assert failed"));
}

TEST_F(SettingsKeysTest, ReadOnlyFlagsAreSetByName) {
  EXPECT_FALSE(Settings::IsReadOnly("bind_port"));
  EXPECT_TRUE(Settings::SetReadOnly("bind_port", true));
  EXPECT_TRUE(Settings::IsReadOnly("bind_port"));
  EXPECT_TRUE(Settings::SetReadOnly("bind_port", false));
  EXPECT_FALSE(Settings::IsReadOnly("bind_port"));
  EXPECT_FALSE(Settings::SetReadOnly("no_such_key", true));
  EXPECT_FALSE(Settings::IsReadOnly("no_such_key"));
}

}  // namespace
