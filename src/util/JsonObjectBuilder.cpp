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

void JsonObjectBuilder::InsertJsonText(const char* key, std::string_view json) {
  const size_t begin = values_.size();
  values_.append(json);
  Add(key, begin);
}

void JsonObjectBuilder::SortMembers() {
  bool same = lastKeys_.size() == members_.size();
  for (size_t i = 0; same && i < members_.size(); ++i) same = lastKeys_[i] == members_[i].key;
  if (same) return;
  lastKeys_.clear();
  std::vector<uint32_t> sorted;
  for (size_t i = 0; i < members_.size(); ++i) {
    lastKeys_.push_back(members_[i].key);
    sorted.push_back(static_cast<uint32_t>(i));
  }
  // Stable: of equal keys the first given stays first, and is the one kept.
  std::stable_sort(sorted.begin(), sorted.end(), [this](uint32_t a, uint32_t b) {
    return std::strcmp(members_[a].key, members_[b].key) < 0;
  });
  order_.clear();
  const char* previous = nullptr;
  for (uint32_t index : sorted) {
    const char* key = members_[index].key;
    if (previous != nullptr && std::strcmp(previous, key) == 0) continue;
    previous = key;
    order_.push_back(Written{index, static_cast<uint32_t>(std::strlen(key))});
  }
}

void JsonObjectBuilder::AppendTo(std::string& out) {
  SortMembers();
  BencJson::WriteContext context{&out};
  out.push_back('{');
  for (const Written& written : order_) {
    const Member& member = members_[written.index];
    if (&written != order_.data()) out.push_back(',');
    BencJson::WriteEscapedString(context, member.key, written.keyLength);
    out.push_back(':');
    out.append(values_, member.begin, member.end - member.begin);
  }
  out.push_back('}');
  values_.clear();
  members_.clear();
}
