#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// Header fields of an HTTP message: one value per name, names matched
// without regard to ASCII case (DJB2 over the lowered bytes), the name kept
// in the form in which it first arrived.
class HttpHeaderMap {
 public:
  struct NameHash {
    size_t operator()(const std::string& name) const;
  };
  struct NameEqual {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Map = std::unordered_map<std::string, std::string, NameHash, NameEqual>;

  // Adds the field, or replaces the value of the name already held.
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The value, or null when the name is absent.
  const std::string* Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  const Map& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Map fields_;
};
