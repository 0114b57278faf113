#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/ConfigTypedSettings.h"
#include "core/TransferSettings.h"

// The typed transfer settings of one configuration record over the settings
// tree: a root of its own with every key's default, and the values node below
// it that takes what the file and the command line give. Owned by the record
// and used on the thread that loads it.
class ConfigTransferSettings final : public ConfigTypedSettings {
 public:
  ConfigTransferSettings();

  int64_t FindIndex(const std::string& name) const override;
  ValueType GetValueType(int64_t index) const override;
  bool IsReadOnly(int64_t index) const override;

  // A value given here replaces one given before, read-only or not: the
  // command line overrides the file.
  void SetConfigBoolSetting(int64_t index, bool value) override;
  void SetConfigIntSetting(int64_t index, int32_t value) override;
  void SetConfigStringSetting(int64_t index, const std::string& value) override;
  void SetConfigStringListSetting(int64_t index, const std::vector<std::string>& values) override;

  void MakeChildTransferSettings() override;

  // The values node; its reads fall back to the root's defaults.
  std::shared_ptr<TransferSettings> GetValues() const override { return values_; }

 private:
  void SetOwn(int64_t index, const BencEntity& value);

  std::shared_ptr<TransferSettings> root_;
  std::shared_ptr<TransferSettings> values_;
};
