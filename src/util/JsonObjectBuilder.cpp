#include "util/JsonObjectBuilder.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/BencEntity.h"
#include "util/BencJsonWriter.h"

void JsonObjectBuilder::InsertInt64(const char* key, int64_t value) {
  const size_t begin = values_.size();
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  values_.append(text, static_cast<size_t>(result.ptr - text));
  Add(key, begin);
}

void JsonObjectBuilder::InsertBool(const char* key, bool value) {
  const size_t begin = values_.size();
  values_.append(value ? "true" : "false");
  Add(key, begin);
}

void JsonObjectBuilder::InsertString(const char* key, std::string_view text) {
  const size_t begin = values_.size();
  BencJson::WriteContext context{&values_};
  BencJson::WriteEscapedString(context, text.data(), text.size());
  Add(key, begin);
}

void JsonObjectBuilder::Insert(const char* key, const BencEntity& value) {
  const size_t begin = values_.size();
  BencJson::WriteContext context{&values_};
  BencJson::WriteValue(context, value);
  Add(key, begin);
}

void JsonObjectBuilder::AppendTo(std::string& out) {
  // Stable: of equal keys the first given stays first, and is the one kept.
  std::stable_sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
    return std::strcmp(a.key, b.key) < 0;
  });
  BencJson::WriteContext context{&out};
  out.push_back('{');
  const char* previous = nullptr;
  for (const Member& member : members_) {
    if (previous != nullptr && std::strcmp(previous, member.key) == 0) continue;
    if (previous != nullptr) out.push_back(',');
    previous = member.key;
    BencJson::WriteEscapedString(context, member.key, std::strlen(member.key));
    out.push_back(':');
    out.append(values_, member.begin, member.end - member.begin);
  }
  out.push_back('}');
  values_.clear();
  members_.clear();
}
