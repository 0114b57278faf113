#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"

// A storage's metadata mapper whose record is given as it is, with a plain
// key/value map beside it: what the tests of entries and metadata need of a
// cloud back-end's mapper.
class FakeFSMetaImpl final : public FSMetaImplBase {
 public:
  explicit FakeFSMetaImpl(Attributes attributes = {}) : attributes_(std::move(attributes)) {}

  // An FSMeta over a fake mapper holding attributes.
  static FSMeta Make(Attributes attributes) {
    return FSMeta(std::make_shared<FakeFSMetaImpl>(std::move(attributes)));
  }

  std::string ToDebugString() const override {
    std::string text;
    for (const auto& [key, value] : values_) text += key + "=" + value + ";";
    return text;
  }
  std::optional<std::string> GetString(const std::string& key, bool) const override {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<uint64_t> GetNumber(const std::string& key) const override {
    const auto value = GetString(key, false);
    if (!value || value->empty()) return std::nullopt;
    return std::stoull(*value);
  }
  ByteVector GetHexBytes(const std::string&) const override { return ByteVector(); }
  bool SetString(const std::string& key, const std::string& value, bool) override {
    values_[key] = value;
    return true;
  }
  bool Remove(const std::string& key) override { return values_.erase(key) != 0; }
  const std::map<std::string, std::string>& GetValues() const override { return values_; }
  Attributes GetAttributes(const ShareContext&) const override { return attributes_; }
  uint32_t GetFileTypeBits() const override { return attributes_.mode & 0xF000; }

 private:
  Attributes attributes_;
  std::map<std::string, std::string> values_;
};
