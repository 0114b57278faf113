// A console policy applied to the settings store: changed entries, read-only
// keys, resets of the keys the policy leaves out, and what the log and the
// core listeners see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/Listener.h"
#include "api/SyncCoreListener.h"
#include "core/Settings.h"
#include "core/SettingsFixture.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

struct SettingChange {
  std::string name;
  std::string oldValue;
  std::string newValue;
  bool operator==(const SettingChange&) const = default;
};

class ChangeRecorder final : public SyncCoreListener {
 public:
  ChangeRecorder() { Listener<SyncCoreListener*>(this, "ChangeRecorder").Register(); }
  ~ChangeRecorder() { Listener<SyncCoreListener*>::Unregister(this); }
  void OnSettingChanged(const ChangedSetting& key, const std::string& oldValue,
                        const std::string& newValue) override {
    EXPECT_EQ(Settings::FindKey(key.name), key.id);
    changes.push_back({key.name, oldValue, newValue});
  }
  std::vector<SettingChange> changes;
};

class SettingsPolicyTest : public SettingsFixture {
 protected:
  // Every key of the advanced and console groups at its default, so that only
  // the keys a test touches are reset.
  static BencEntity Policy() { return BencEntity(BENC_DICT); }

  bool Apply(const BencEntity& policy, bool force = false) {
    return Settings::ApplyPolicy(policy, &changed_, force);
  }

  ChangeRecorder recorder_;
  LogCapture capture_{0x80008000};
  bool changed_ = true;
};

TEST_F(SettingsPolicyTest, EntriesAreNormalisedComparedAndStored) {
  struct Case {
    const char* key;
    const char* before;
    BencEntity value;
    const char* after;
    bool changed;
  };
  auto integer = [](int64_t value) {
    BencEntity entity;
    entity.SetInt64(value);
    return entity;
  };
  auto text = [](const char* value) {
    BencEntity entity;
    entity.SetString(value);
    return entity;
  };
  auto boolean = [](bool value) {
    BencEntity entity;
    entity.SetBool(value);
    return entity;
  };
  const Case cases[] = {
      {"upnp", "true", integer(0), "false", true},
      {"upnp", "true", text("yes"), "false", true},  // not a boolean text: false
      {"upnp", "false", boolean(true), "true", true},
      {"upnp", "true", text("1"), "true", false},
      {"max_ul_rate", "0", integer(512), "512", true},
      {"max_ul_rate", "512", text("512"), "512", false},
      {"net.friendly_name", "", text("office"), "office", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string(" <- ") + c.value.ToText());
    const SettingId id = Id(c.key);
    ASSERT_TRUE(Settings::SetValue(id, c.before));
    recorder_.changes.clear();
    BencEntity policy = Policy();
    policy.Insert(c.key, BencEntity(c.value));
    EXPECT_TRUE(Apply(policy));
    EXPECT_EQ(Settings::GetValueText(id), c.after);
    EXPECT_EQ(changed_, c.changed);
    const std::vector<SettingChange> expected =
        c.changed ? std::vector<SettingChange>{{c.key, c.before, c.after}}
                  : std::vector<SettingChange>{};
    EXPECT_EQ(recorder_.changes, expected);
    EXPECT_EQ(capture_.Contains("Settings: changed \"" + std::string(c.key) + "\" from \"" +
                                c.before + "\" to \"" + c.after + "\""),
              c.changed);
  }
}

TEST_F(SettingsPolicyTest, ReadOnlyKeysKeepTheirValueUnlessForced) {
  const SettingId port = Id("bind_port");
  ASSERT_TRUE(Settings::SetValue(port, "4000"));
  ASSERT_TRUE(Settings::SetReadOnly("bind_port", true));
  BencEntity policy = Policy();
  policy.InsertInt("bind_port", 5000);

  EXPECT_TRUE(Apply(policy));
  EXPECT_EQ(Settings::GetValueText(port), "4000");
  EXPECT_FALSE(changed_);
  EXPECT_TRUE(recorder_.changes.empty());
  EXPECT_TRUE(
      capture_.Contains("Settings: \"bind_port\" is RO, has not been changed from \"4000\" to "
                        "\"5000\""));

  EXPECT_TRUE(Apply(policy, true));
  EXPECT_EQ(Settings::GetValueText(port), "5000");
  EXPECT_TRUE(changed_);
}

TEST_F(SettingsPolicyTest, KeysThePolicyLeavesOutGoBackToTheirDefaultsExceptReadOnlyOnes) {
  ASSERT_TRUE(Settings::SetValue(Id("send_statistics"), "true"));  // advanced group
  ASSERT_TRUE(Settings::SetValue(Id("tracker_mode"), "ha"));       // console group
  ASSERT_TRUE(Settings::SetValue(Id("files_default_path"), "/data"));
  ASSERT_TRUE(Settings::SetReadOnly("files_default_path", true));
  ASSERT_TRUE(Settings::SetValue(Id("language"), "3"));  // in no group

  EXPECT_TRUE(Apply(Policy()));
  EXPECT_EQ(Settings::GetValueText(Id("send_statistics")), "false");
  EXPECT_EQ(Settings::GetValueText(Id("tracker_mode")), "lb");
  EXPECT_EQ(Settings::GetValueText(Id("files_default_path")), "/data");
  EXPECT_EQ(Settings::GetValueText(Id("language")), "3");
  EXPECT_FALSE(changed_);  // resets are not changes of the policy
  const std::vector<SettingChange> expected = {{"send_statistics", "true", "false"},
                                               {"tracker_mode", "ha", "lb"}};
  EXPECT_EQ(recorder_.changes, expected);
  EXPECT_TRUE(
      capture_.Contains("Settings: resetting \"send_statistics\" to default value "
                        "\"false\""));

  // Named keys are not reset, even when the policy's value equals the current one.
  ASSERT_TRUE(Settings::SetValue(Id("send_statistics"), "true"));
  BencEntity policy = Policy();
  policy.InsertInt("send_statistics", 1);
  recorder_.changes.clear();
  EXPECT_TRUE(Apply(policy));
  EXPECT_EQ(Settings::GetValueText(Id("send_statistics")), "true");
  EXPECT_TRUE(recorder_.changes.empty());
}

TEST_F(SettingsPolicyTest, UnknownNamesAndRefusedValuesFailWithoutStoppingTheOthers) {
  BencEntity policy = Policy();
  policy.InsertInt("no_such_key", 1);
  policy.InsertInt("bind_port", 80);  // the port check refuses it
  policy.InsertInt("max_dl_rate", 64);

  EXPECT_FALSE(Apply(policy));
  EXPECT_EQ(Settings::GetValueText(Id("bind_port")), "0");
  EXPECT_EQ(Settings::GetValueText(Id("max_dl_rate")), "64");
  EXPECT_TRUE(changed_);
  EXPECT_TRUE(capture_.Contains("Settings: invalid option key name: \"no_such_key\""));
  EXPECT_TRUE(capture_.Contains("Settings: can't apply \"bind_port\"=\"80\""));
}

TEST_F(SettingsPolicyTest, CredentialValuesReachNeitherTheLogNorTheListeners) {
  BencEntity policy = Policy();
  policy.InsertString("webui.password", "hunter2-secret");

  EXPECT_TRUE(Apply(policy));
  EXPECT_TRUE(changed_);
  for (const std::string& line : capture_.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  const std::vector<SettingChange> expected = {{"webui.password", "***", "***"}};
  EXPECT_EQ(recorder_.changes, expected);
  EXPECT_FALSE(WebUISettings().webui_salt.Get().empty());
  EXPECT_TRUE(WebUISettings().webui_password.Get().empty());
}

}  // namespace
