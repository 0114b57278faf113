#include "core/entity-query/AgentTags.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

// The tag an element of a tag list holds; none when it is no dictionary or
// has an empty name.
std::optional<AgentTag> ReadTag(const BencEntity& element) {
  if (!element.IsDict()) return std::nullopt;
  const BencodedDict& item = element.AsDict();
  AgentTag tag{item.GetString("name"), item.GetString("value"), item.GetInt64("modified", 0)};
  if (tag.name.empty()) return std::nullopt;
  return tag;
}

// At most the first 300 bytes of what was given.
void LogInvalid(const BencEntity& tags) {
  LogDebug(LogCategory::kCore, "AgentTags: invalid agent tags: %.300s", tags.ToJson().c_str());
}

}  // namespace

std::optional<AgentTags> AgentTags::FromJson(const BencEntity& list) {
  if (!list.IsList()) {
    LogInvalid(list);
    return std::nullopt;
  }
  const BencVector& elements = list.GetVectorUnchecked();
  AgentTags tags;
  size_t bytes = 0;
  for (const BencEntity& element : elements) {
    const std::optional<AgentTag> tag = ReadTag(element);
    if (!tag) {
      LogInvalid(list);
      return std::nullopt;
    }
    bytes += tag->name.size() + tag->value.size();
    if (elements.size() > kMaxTags || bytes > kMaxTagsBytes) {
      LogDebug(LogCategory::kCore,
               "AgentTags: %z tags refused: at most %z tags of %z bytes in all are taken",
               static_cast<uint64_t>(elements.size()), static_cast<uint64_t>(kMaxTags),
               static_cast<uint64_t>(kMaxTagsBytes));
      return std::nullopt;
    }
    tags.Set(*tag);
  }
  return tags;
}

AgentTags AgentTags::FromSavedJson(const BencEntity& list) {
  AgentTags tags;
  if (!list.IsList()) {
    LogInvalid(list);
    return tags;
  }
  for (const BencEntity& element : list.GetVectorUnchecked()) {
    const std::optional<AgentTag> tag = ReadTag(element);
    if (tag) {
      tags.Set(*tag);
    } else {
      LogInvalid(element);
    }
  }
  return tags;
}

void AgentTags::Set(const AgentTag& tag) {
  const auto place = std::lower_bound(
      tags_.begin(), tags_.end(), tag.name,
      [](const AgentTag& held, const std::string& name) { return held.name < name; });
  if (place != tags_.end() && place->name == tag.name) {
    if (place->value != tag.value) *place = tag;
    return;
  }
  tags_.insert(place, tag);
}

const AgentTag& AgentTags::Find(std::string_view name) const {
  static const AgentTag kEmpty;
  for (const AgentTag& tag : tags_) {
    if (tag.name == name) return tag;
  }
  LogDebug(LogCategory::kCore, "AgentTags: not found tag %w", &name);
  return kEmpty;
}

AgentTags& AgentTags::operator=(const AgentTags& other) {
  if (this == &other) return *this;
  LogReplacement(other);
  tags_ = other.tags_;
  return *this;
}

AgentTags& AgentTags::operator=(AgentTags&& other) {
  if (this == &other) return *this;
  LogReplacement(other);
  tags_ = std::move(other.tags_);
  return *this;
}

void AgentTags::LogReplacement(const AgentTags& other) const {
  LogDebug(LogCategory::kCore, "AgentTags: update agent tags, old: %s, new: %s",
           ToJsonText().c_str(), other.ToJsonText().c_str());
}

void AgentTags::Update(const AgentTags& other) {
  LogDebug(LogCategory::kCore, "AgentTags: update agent tags %s with new values %s",
           ToJsonText().c_str(), other.ToJsonText().c_str());
  for (AgentTag tag : other.tags_) {
    if (tag.modified == 0) tag.modified = CachedWallClockSeconds();
    Set(tag);
  }
  LogDebug(LogCategory::kCore, "AgentTags: new agent tags: %s", ToJsonText().c_str());
}

BencEntity AgentTags::ToJson() const {
  BencEntity list(BENC_LIST);
  for (const AgentTag& tag : tags_) {
    BencodedDict* item = list.AsList().AppendDict();
    item->InsertString("name", tag.name);
    item->InsertString("value", tag.value);
    item->InsertInt64("modified", tag.modified);
  }
  return list;
}

std::string AgentTags::ToJsonText() const {
  return ToJson().ToJson();
}

void AgentTags::WriteTo(BencStreamWriter& writer) const {
  writer.AddString("tags").AddToken(BencStreamWriter::kListStart);
  for (const AgentTag& tag : tags_) {
    writer.AddToken(BencStreamWriter::kDictStart);
    writer.AddString("name").AddBytes(tag.name.data(), static_cast<int32_t>(tag.name.size()));
    writer.AddString("value").AddBytes(tag.value.data(), static_cast<int32_t>(tag.value.size()));
    writer.AddString("modified").AddInt64(tag.modified);
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
}
