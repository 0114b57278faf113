/*
 * Finds settings by name and stores text values in them, either at once or from a queue. Queued
 * values wait for ApplyPending, which marks each setting it stores as read-only; ApplyValue then
 * refuses those. One mutex guards the key list and the queue, but is not held while settings are
 * written.
 */
#include "api/ApiSettingsKeys.h"

#include "core/Settings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

ApiSettingsKeys& ApiSettingsKeys::Instance() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* instance = new ApiSettingsKeys();
  return *instance;
}

bool ApiSettingsKeys::Contains(const std::string& name, int32_t* id, uint32_t* type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Collected on first use and then kept. Names outside these two groups are not found, and id and
  // type stay untouched.
  if (keys_.empty()) Settings::CollectKeys(keys_, SETTING_GROUP_CONSOLE | SETTING_GROUP_ADVANCED);
  for (const SettingId key : keys_) {
    const SettingDescriptor* descriptor = Settings::GetKey(key);
    if (descriptor != nullptr && name == descriptor->name) {
      *id = static_cast<int32_t>(key);
      *type = descriptor->Type();
      return true;
    }
  }
  return false;
}

void ApiSettingsKeys::AppendPending(int32_t id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.emplace_back(id, text);
}

void ApiSettingsKeys::ClearPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

namespace {

bool StoreOrLog(const SettingDescriptor& key, SettingId id, const std::string& text) {
  if (Settings::SetValue(id, text)) return true;
  LogAlways("AdvancedSettings: Ignored invalid value \"%s\" for \"%S\". Current value is \"%s\"",
            text.c_str(), key.name, Settings::GetValueText(id).c_str());
  return false;
}

}  // namespace

void ApiSettingsKeys::ApplyPending() {
  // Works on a copy and leaves the queue filled. Read-only marks aren't checked here, so with "1"
  // and then "2" queued for one setting, "2" wins if valid.
  for (const auto& [id, text] : GetPending()) {
    const SettingDescriptor* key = Settings::GetKey(static_cast<SettingId>(id));
    if (key == nullptr) continue;
    if (StoreOrLog(*key, static_cast<SettingId>(id), text)) key->readOnly.store(true);
  }
}

bool ApiSettingsKeys::ApplyValue(int32_t id, const std::string& text) const {
  const SettingDescriptor* key = Settings::GetKey(static_cast<SettingId>(id));
  if (key == nullptr) return false;
  if (key->readOnly.load()) {
    LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed", key->name);
    return false;
  }
  return StoreOrLog(*key, static_cast<SettingId>(id), text);
}

std::vector<std::pair<int32_t, std::string>> ApiSettingsKeys::GetPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}
