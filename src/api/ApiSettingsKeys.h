#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ConfigStoreSettings.h"
#include "core/SettingDescriptor.h"

// The settings-store keys that the configuration file, the local API and the
// web UI may set (those of the console and advanced groups), and the queue of values given for
// them, which is applied to the store after every other write. One process-wide instance, made on
// first use and never destroyed. Any thread, under mutex_.
class ApiSettingsKeys final : public ConfigStoreSettings {
 public:
  static ApiSettingsKeys& Instance();

  bool Contains(const std::string& name, int32_t* id, uint32_t* type) const override;
  void AppendPending(int32_t id, const std::string& text) override;
  void ClearPending() override;
  // A value the entry's check refuses is logged ("AdvancedSettings: Ignored
  // invalid value ...") and the entry keeps its value.
  void ApplyPending() override;

  // Stores one value given by the local API: a read-only entry is left as
  // it is ("Settings: ... is RO"), a value the entry's check refuses is
  // logged as ApplyPending logs it. True when the entry took the value.
  bool ApplyValue(int32_t id, const std::string& text) const;

  // A copy of the queue, oldest first.
  std::vector<std::pair<int32_t, std::string>> GetPending() const;

 private:
  ApiSettingsKeys() = default;

  mutable std::mutex mutex_;
  // The keys of the console and advanced groups, collected on first use.
  mutable std::vector<SettingId> keys_;
  std::vector<std::pair<int32_t, std::string>> pending_;
};
