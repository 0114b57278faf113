/*
 * Stores header fields in a hash map whose hash and equality both fold ASCII letters to lower
 * case.
 */
#include "net/http/HttpHeaderMap.h"

namespace {

char HeaderLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

size_t HttpHeaderMap::NameHash::operator()(const std::string& name) const {
  uint64_t value = 5381;
  // Must fold exactly as NameEqual does: if "Host" and "host" hashed differently, a lookup could
  // miss a name that compares equal.
  for (const char c : name) value = value * 33 + static_cast<uint8_t>(HeaderLower(c));
  return static_cast<size_t>(value);
}

bool HttpHeaderMap::NameEqual::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (HeaderLower(a[i]) != HeaderLower(b[i])) return false;
  }
  return true;
}

void HttpHeaderMap::Set(std::string_view name, std::string_view value) {
  std::string key(name);
  auto found = fields_.find(key);
  if (found != fields_.end()) {
    // Only the value changes: after "ETag", a later "etag" leaves the key "ETag".
    found->second.assign(value);
    return;
  }
  fields_.emplace(std::move(key), std::string(value));
}

const std::string* HttpHeaderMap::Find(std::string_view name) const {
  auto found = fields_.find(std::string(name));
  return found == fields_.end() ? nullptr : &found->second;
}

void HttpHeaderMap::Remove(std::string_view name) {
  fields_.erase(std::string(name));
}
