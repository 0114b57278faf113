#pragma once

#include <cstdint>
#include <string>

// The settings-store entries that the configuration file may give
// (ApiSettingsKeys, the entries of the groups 0x40 and 0x80) and the
// process-wide queue of values given for them, applied to the store after
// every other write. Used on the thread that loads a configuration.
class ConfigStoreSettings {
 public:
  virtual ~ConfigStoreSettings() = default;

  // True, with the entry's id and settings-store type (0 C string, 1 int32,
  // 2 int8, 3 bool, 6 int64, 7 raw text, 11 owned text, ...), when name is an
  // entry of those groups (ApiSettingsKeys::Contains).
  virtual bool Contains(const std::string& name, int32_t* id, uint32_t* type) const = 0;
  // Appends {id, text} to the queue (ApiSettingsKeys::pending).
  virtual void AppendPending(int32_t id, const std::string& text) = 0;
  // Empties the queue.
  virtual void ClearPending() = 0;
  // Stores the queued values in the settings store, in queue order, marking
  // each entry that took its value read-only; the queue stays, so that the
  // other writers of the store apply it again after their own changes.
  virtual void ApplyPending() = 0;
};
