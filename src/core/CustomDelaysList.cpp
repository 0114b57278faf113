#include "core/CustomDelaysList.h"

#include <mutex>
#include <shared_mutex>

#include "core/PatternFeedRegistry.h"
#include "fs/util/NormalizePath.h"
#include "util/BencJsonParser.h"

namespace {

// The object of a JSON text that holds exactly one value, an object; an
// empty dictionary for anything else.
BencEntity ParseJsonObject(const char* text, size_t length) {
  BencJson::Parser parser;
  if (parser.ParseText(text, length) && parser.Error().empty()) {
    BencEntity& root = parser.Root();
    if (root.IsList() && root.GetVectorUnchecked().size() == 1 &&
        root.GetVectorUnchecked()[0].IsDict()) {
      return std::move(root.GetVectorUnchecked()[0]);
    }
  }
  return BencEntity(BENC_DICT);
}

// A negative delay counts as none: read as unsigned it would hold matching
// files back for some 136 years.
uint32_t DelayOf(const BencEntity& value) {
  const int32_t seconds = value.GetInt(0);
  return seconds < 0 ? 0 : static_cast<uint32_t>(seconds);
}

void ReadEntries(const BencEntity& object, std::vector<std::string>& patterns,
                 std::vector<uint32_t>& delays) {
  for (const auto& [name, value] : object.GetMapUnchecked()) {
    patterns.push_back(name);
    delays.push_back(DelayOf(value));
  }
}

}  // namespace

void CustomDelaysList::DelaysListSettingsFeed::SetJson(std::string_view text) {
  entries_ = ParseJsonObject(text.data(), text.size());
}

std::vector<std::string> CustomDelaysList::DelaysListSettingsFeed::GetPatterns(bool& changed) {
  changed = true;
  patterns_.clear();
  delays_.clear();
  ReadEntries(entries_, patterns_, delays_);
  return patterns_;
}

std::vector<std::string> CustomDelaysList::DelaysListFileFeed::GetPatterns(bool& changed) {
  std::vector<std::string> texts = FileFeed::GetPatterns(changed);
  // A read that failed after a change left no patterns: no delays either.
  if (texts.empty()) delays_.clear();
  return texts;
}

void CustomDelaysList::DelaysListFileFeed::ParseText(char* text, size_t length) {
  delays_.clear();
  ReadEntries(ParseJsonObject(text, length), patterns_, delays_);
}

void CustomDelaysList::Init(const std::string& path, std::string_view settingText) {
  {
    std::unique_lock<ReadMostlyLock> guard(lock_);
    delays_.clear();
    ClearPatterns();
  }
  const FeedRegistry& registry = FeedRegistry::Instance();
  std::unique_ptr<DelaysListSettingsFeed> settings = registry.CreateKind<DelaysListSettingsFeed>();
  settings->SetJson(settingText);
  AddFeed(std::move(settings));
  std::unique_ptr<DelaysListFileFeed> file = registry.CreateKind<DelaysListFileFeed>();
  file->SetFilePath(NormalizePath(path));
  AddFeed(std::move(file));
}

void CustomDelaysList::OnRebuilt() {
  delays_.clear();
  for (const auto& feed : Feeds()) {
    const std::vector<uint32_t>* delays = nullptr;
    if (feed->GetTypeId() == FeedRegistry::TypeId<DelaysListSettingsFeed>()) {
      delays = &static_cast<const DelaysListSettingsFeed&>(*feed).GetDelays();
    } else if (feed->GetTypeId() == FeedRegistry::TypeId<DelaysListFileFeed>()) {
      delays = &static_cast<const DelaysListFileFeed&>(*feed).GetDelays();
    }
    if (delays != nullptr) delays_.insert(delays_.end(), delays->begin(), delays->end());
  }
}

uint32_t CustomDelaysList::GetDelay(std::string_view path) const {
  std::shared_lock<ReadMostlyLock> guard(lock_);
  size_t index = 0;
  if (!Match(path, &index) || index >= delays_.size()) return 0;
  return delays_[index];
}
