#include "core/CommandLineSettings.h"

#include <cstdint>
#include <string>

#include "core/SettingDescriptor.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencMask.h"

namespace {

// The value as JSON, or a mask when the name says it is a credential.
std::string ShownValue(const std::string& name, const BencEntity& value) {
  return Bencoding::IsSensitiveKey(name) ? std::string("\"***\"") : value.ToJson();
}

}  // namespace

void ApplyCommandLineSettings(const BencEntity& settings, TransferSettings& node) {
  if (!settings.IsDict()) return;
  for (const auto& [name, value] : settings.GetMapUnchecked()) {
    const int64_t index = node.FindIndex(name);
    if (index < 0) {
      LogDebug(LogCategory::kCore, "Command line: %S is no typed setting, left to the core's start",
               name.c_str());
      continue;
    }
    if (!node.SetValue(static_cast<uint64_t>(index), &value, nullptr)) {
      LogMessage(LogCategory::kCore, "Command line: can't set %S to %s", name.c_str(),
                 ShownValue(name, value).c_str());
      continue;
    }
    LogMessage(LogCategory::kCore, "Command line: using %S = %s", name.c_str(),
               ShownValue(name, value).c_str());
  }
}

void ApplyCommandLineStoreKeys(const BencEntity& settings, const TransferSettings& node) {
  if (!settings.IsDict()) return;
  for (const auto& [name, value] : settings.GetMapUnchecked()) {
    if (node.FindIndex(name) >= 0 || !value.IsString()) continue;
    const SettingId id = Settings::FindKey(name);
    if (id == kNoSetting) continue;
    const std::string text = value.GetString();
    // Only what a user may set from outside, as the web UI's methods check.
    if (Settings::Validate(id, text, true) != kSettingValid || !Settings::SetValue(id, text)) {
      LogMessage(LogCategory::kCore, "Command line: can't set %S to %s", name.c_str(),
                 ShownValue(name, value).c_str());
      continue;
    }
    LogMessage(LogCategory::kCore, "Command line: using %S = %s", name.c_str(),
               ShownValue(name, value).c_str());
  }
}
