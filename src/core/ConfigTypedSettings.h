#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TransferSettings;

// The typed transfer settings as a configuration record sees them: a root
// node with the key registry installed and the record's values node, a child
// of it, which takes the values the file gives. Owned by one record and used
// on the thread that loads it.
class ConfigTypedSettings {
 public:
  // The value types of typed settings.
  enum class ValueType { kBoolean, kInteger, kDouble, kMilliseconds, kString, kStringList };

  virtual ~ConfigTypedSettings() = default;

  // The setting number of name on the root (TransferSettings::FindIndex), or
  // -1 when no setting has that name.
  virtual int64_t FindIndex(const std::string& name) const = 0;
  // The value type registered for a setting number that FindIndex gave.
  virtual ValueType GetValueType(int64_t index) const = 0;
  // Whether the value in effect at the values node (its own, else the
  // nearest ancestor's: TransferSettings::Find) is read-only.
  virtual bool IsReadOnly(int64_t index) const = 0;

  // Each drops the own value of the setting in every node below the values
  // node, then gives the values node its own value, read-only, without
  // telling the change listeners. The value's type is the setting's.
  virtual void SetConfigBoolSetting(int64_t index, bool value) = 0;
  virtual void SetConfigIntSetting(int64_t index, int32_t value) = 0;
  virtual void SetConfigStringSetting(int64_t index, const std::string& value) = 0;
  virtual void SetConfigStringListSetting(int64_t index,
                                          const std::vector<std::string>& values) = 0;

  // Replaces the values node by a new child of the root
  // (MakeChildTransferSettings): the values of an earlier load are gone.
  virtual void MakeChildTransferSettings() = 0;
  // The values node, parent of the agent-level settings while the record is
  // applied; null for a record that checks keys only.
  virtual std::shared_ptr<TransferSettings> GetValues() const = 0;
};
