#include "core/entity-query/AgentTags.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

std::optional<AgentTags> AgentTags::FromJson(const BencEntity& list) {
  AgentTags tags;
  if (!list.IsList()) {
    LogDebug(LogCategory::kCore, "AgentTags: invalid agent tags: %s", list.ToJson().c_str());
    return std::nullopt;
  }
  const BencodedList& items = list.AsList();
  for (size_t i = 0; i < items.GetCount(); ++i) {
    const BencodedDict* item = items.GetDict(i);
    AgentTag tag;
    if (item != nullptr) {
      tag.name = item->GetString("name");
      tag.value = item->GetString("value");
      tag.modified = item->GetInt64("modified", 0);
    }
    if (tag.name.empty()) {
      LogDebug(LogCategory::kCore, "AgentTags: invalid agent tags: %s", list.ToJson().c_str());
      return std::nullopt;
    }
    tags.Set(tag);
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

const AgentTag& AgentTags::Find(const std::string& name) const {
  static const AgentTag kEmpty;
  for (const AgentTag& tag : tags_) {
    if (tag.name == name) return tag;
  }
  LogDebug(LogCategory::kCore, "AgentTags: not found tag %s", name.c_str());
  return kEmpty;
}

void AgentTags::Assign(const AgentTags& other) {
  if (this == &other) return;
  LogDebug(LogCategory::kCore, "AgentTags: update agent tags, old: %s, new: %s",
           ToJsonText().c_str(), other.ToJsonText().c_str());
  tags_ = other.tags_;
}

void AgentTags::Merge(const AgentTags& other) {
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

void AgentTags::Serialize(BencStreamWriter& writer) const {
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
