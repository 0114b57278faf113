// Applying a console policy to the settings store.

#include <set>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/Settings.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencMask.h"

namespace {

constexpr const char* kMaskedValue = "***";

// The text that a log line or a listener may see of a key's value.
const std::string& Shown(const SettingDescriptor& key, const std::string& value) {
  static const std::string masked(kMaskedValue);
  return Bencoding::IsSensitiveKey(key.name) ? masked : value;
}

void TellListeners(SettingId id, const SettingDescriptor& key, const std::string& oldValue,
                   const std::string& newValue) {
  const ChangedSetting setting{id, key.name};
  ScopedCoreLock lock;
  ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnSettingChanged, setting,
                                               Shown(key, oldValue), Shown(key, newValue));
}

// Stores one entry of the policy. False when the name is no key or the value
// cannot be stored.
bool ApplyEntry(const std::string& name, const BencEntity& value, bool force, bool* changed,
                std::set<SettingId>& named) {
  const SettingId id = Settings::FindKey(name);
  if (id == kNoSetting) {
    LogDebug(LogCategory::kCore, "Settings: invalid option key name: \"%S\"", name.c_str());
    return false;
  }
  const SettingDescriptor& key = *Settings::GetKey(id);
  named.insert(id);
  const std::string oldValue = Settings::GetValueText(id);
  const std::string newValue = Settings::NormalizeValueText(id, value.ToText());
  if (newValue == oldValue) return true;
  if (key.readOnly.load() && !force) {
    LogDebug(LogCategory::kCore,
             "Settings: \"%S\" is RO, has not been changed from \"%s\" to \"%s\"", key.name,
             Shown(key, oldValue).c_str(), Shown(key, newValue).c_str());
    return true;
  }
  if (!Settings::SetValue(id, newValue)) {
    LogDebug(LogCategory::kCore, "Settings: can't apply \"%S\"=\"%s\"", key.name,
             Shown(key, newValue).c_str());
    return false;
  }
  if (changed != nullptr) *changed = true;
  TellListeners(id, key, oldValue, newValue);
  LogDebug(LogCategory::kCore, "Settings: changed \"%S\" from \"%s\" to \"%s\"", key.name,
           Shown(key, oldValue).c_str(), Shown(key, newValue).c_str());
  return true;
}

// Puts a key the policy left out back to its default. False when the default
// cannot be stored.
bool ResetKey(SettingId id) {
  const SettingDescriptor& key = *Settings::GetKey(id);
  if (key.readOnly.load()) return true;
  const std::string oldValue = Settings::GetValueText(id);
  const std::string defaultValue = Settings::GetDefaultText(id);
  if (oldValue == defaultValue) return true;
  LogDebug(LogCategory::kCore, "Settings: resetting \"%S\" to default value \"%s\"", key.name,
           Shown(key, defaultValue).c_str());
  if (!Settings::SetValue(id, defaultValue)) {
    LogDebug(LogCategory::kCore, "Settings: cannot apply default value for \"%S\"", key.name);
    return false;
  }
  TellListeners(id, key, oldValue, defaultValue);
  return true;
}

}  // namespace

bool Settings::ApplyPolicy(const BencEntity& policy, bool* changed, bool force) {
  if (changed != nullptr) *changed = false;
  if (!policy.IsDict()) {
    ASSERT_FAILED();
    return false;
  }
  bool result = true;
  std::set<SettingId> named;
  for (const auto& [name, value] : policy.GetMapUnchecked()) {
    result = ApplyEntry(name, value, force, changed, named) && result;
  }
  for (const uint32_t group : {SETTING_GROUP_ADVANCED, SETTING_GROUP_CONSOLE}) {
    std::vector<SettingId> keys;
    CollectKeys(keys, group);
    for (const SettingId id : keys) {
      if (named.count(id) == 0) result = ResetKey(id) && result;
    }
  }
  return result;
}
