/*
 * Gives configuration tests two in-memory stores that remember what was set. The typed one
 * resolves a name to its number, answers type and read-only questions by that number, and keeps
 * set values apart from the fixed registry. The other one collects texts for store entries and
 * counts how often they were applied, without acting on them.
 */
#pragma once

// Stand-ins for the typed transfer settings and the configurable settings-store
// entries that a configuration record checks its keys against: a few settings
// of each value type, with the registry's numbers and names. Header-only, so
// that the fuzz targets use them too.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ConfigStoreSettings.h"
#include "core/ConfigTypedSettings.h"

class FakeConfigTypedSettings : public ConfigTypedSettings {
 public:
  using Value = std::variant<bool, int32_t, std::string, std::vector<std::string>>;

  // What is fixed about a setting: this part never changes after construction, whatever values are
  // set.
  struct Registered {
    std::string name;
    ValueType type;
    bool readOnly;
  };

  // A value the values node holds itself; every value the file gives is
  // read-only.
  struct Own {
    Value value;
    bool readOnly;
  };

  FakeConfigTypedSettings() {
    registry_ = {
        {45, {"overwrite_changes", ValueType::kInteger, false}},
        {92, {"peer_pending_lowat", ValueType::kDouble, false}},
        {100, {"net_default_timeout", ValueType::kInteger, false}},
        {105, {"mgmt_server_peer_stub_addr", ValueType::kString, false}},
        {119, {"async_io", ValueType::kBoolean, true}},
        {209, {"net.utp3.expected_send_duration", ValueType::kMilliseconds, false}},
        {258, {"proxy_server_local_addrs", ValueType::kStringList, false}},
        {259, {"proxy_server_enabled", ValueType::kBoolean, false}},
    };
  }

  // A name that is not registered gives -1. That number must not be passed on to GetValueType,
  // whose map lookup throws for an unknown key.
  int64_t FindIndex(const std::string& name) const override {
    for (const auto& [index, setting] : registry_) {
      if (setting.name == name) return index;
    }
    return -1;
  }
  ValueType GetValueType(int64_t index) const override { return registry_.at(index).type; }
  // An own value decides before the registry does. Setting 100 starts writable, turns read-only
  // once a value is set for it, and is writable again after MakeChildTransferSettings; setting 119
  // is read-only throughout.
  bool IsReadOnly(int64_t index) const override {
    const auto own = values_.find(index);
    return own != values_.end() ? own->second.readOnly : registry_.at(index).readOnly;
  }
  void SetConfigBoolSetting(int64_t index, bool value) override { Set(index, value); }
  void SetConfigIntSetting(int64_t index, int32_t value) override { Set(index, value); }
  void SetConfigStringSetting(int64_t index, const std::string& value) override {
    Set(index, value);
  }
  void SetConfigStringListSetting(int64_t index, const std::vector<std::string>& values) override {
    Set(index, values);
  }
  std::shared_ptr<TransferSettings> GetValues() const override { return nullptr; }
  // Starts an empty level: the own values go, the registry stays, and the count lets a test see
  // how often this happened.
  void MakeChildTransferSettings() override {
    values_.clear();
    ++childrenMade_;
  }

  // The values node's own values by setting number.
  const std::map<int64_t, Own>& Values() const { return values_; }
  int ChildrenMade() const { return childrenMade_; }

 private:
  // Replaces an earlier value of the same number. The value's type is not compared with the
  // registered one, so the caller has to pick the matching setter.
  void Set(int64_t index, Value value) { values_[index] = Own{std::move(value), true}; }

  std::map<int64_t, Registered> registry_;
  std::map<int64_t, Own> values_;
  int childrenMade_ = 0;
};

class FakeConfigStoreSettings : public ConfigStoreSettings {
 public:
  struct Entry {
    int32_t id;
    uint32_t type;
  };

  FakeConfigStoreSettings() {
    entries_ = {
        {"files_default_path", {0x0009, 0}},   {"folders_storage_path", {0x0012, 0}},
        {"md_update_interval", {0x0016, 1}},   {"send_statistics", {0x0019, 3}},
        {"history_time_limit", {0x001b, 6}},   {"upnp_cached_host", {0x0030, 11}},
        {"net.utp2_congestion", {0x10044, 0}},
    };
  }

  // The two outputs are written only when the name is found; on false they keep what the caller
  // had in them.
  bool Contains(const std::string& name, int32_t* id, uint32_t* type) const override {
    const auto entry = entries_.find(name);
    if (entry == entries_.end()) return false;
    *id = entry->second.id;
    *type = entry->second.type;
    return true;
  }
  // Texts stay in the order of arrival, and a repeated id adds a second pair instead of replacing
  // the first.
  void AppendPending(int32_t id, const std::string& text) override {
    pending_.emplace_back(id, text);
  }
  void ClearPending() override { pending_.clear(); }
  // Only counts: the pending texts stay listed until ClearPending, so a test can still read them
  // after they were applied.
  void ApplyPending() override { ++applied_; }

  const std::vector<std::pair<int32_t, std::string>>& Pending() const { return pending_; }
  int Applied() const { return applied_; }

 private:
  std::map<std::string, Entry> entries_;
  std::vector<std::pair<int32_t, std::string>> pending_;
  int applied_ = 0;
};
