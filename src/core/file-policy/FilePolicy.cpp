/*
 * Turns a policy dictionary into compiled path conditions, a size limit, a download order and
 * cleanup watermarks, and tests paths against the conditions. Each parse helper returns nullopt to
 * refuse, and Parse stops at the first refusal. Only after all have succeeded does it change the
 * controller and the members, setting valid_ last. The match methods answer false while valid_ is
 * false, and they need paths written with separator_, the form the conditions were compiled for.
 */
#include "core/file-policy/FilePolicy.h"

#include <exception>

#include "core/DownloadQueueSortingByFilename.h"
#include "core/DownloadQueueSortingByTime.h"
#include "core/entity-query/files/FilesQueryPath.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

FilePolicy::FilePolicy(SyncFilesController& controller, const BencEntity& dict) {
  Parse(controller, dict);
}

// A missing or non-list key refuses the policy, while an empty list is accepted and matches
// nothing. Empty or non-string elements are skipped, but one pattern that fails to compile refuses
// the whole list.
std::optional<FilePolicy::Conditions> FilePolicy::ParseConditions(const BencEntity& dict,
                                                                  char separator,
                                                                  const char* key) {
  const BencEntity* list = dict.IsDict() ? dict.AsDict().Find(key) : nullptr;
  if (list == nullptr) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: no policy %S, dict=%s", key,
             dict.ToJsonString().c_str());
    return std::nullopt;
  }
  if (!list->IsList()) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: %S must be list, dict=%s", key,
             dict.ToJsonString().c_str());
    return std::nullopt;
  }
  // One flag for the whole dictionary, true when absent; the patterns of all three lists are
  // compiled with it.
  const bool caseInsensitive = dict.AsDict().GetBool("caseInsensitive", true);
  Conditions conditions;
  for (const BencEntity& element : list->GetVectorUnchecked()) {
    const std::string written(element.IsString() ? element.GetStringView() : std::string_view());
    if (written.empty()) {
      LogDebug(LogCategory::kFiles, "FilePolicy[null]: condition can't be empty, policy=%S, dict=%s",
               key, dict.ToJsonString().c_str());
      continue;
    }
    // With a back slash as separator, docs/.* becomes docs\\.* and so matches docs\a.txt. The
    // error log below shows the text as written, not this form.
    const std::string text = NormalizeQueryPattern(written, separator);
    auto pattern = std::make_shared<const CompiledRegex>(text.c_str(), caseInsensitive);
    if (pattern->GetError().IsError()) {
      LogDebug(LogCategory::kFiles, "FilePolicy[null]: invalid condition: %s, error: %O",
               written.c_str(), &pattern->GetError());
      return std::nullopt;
    }
    conditions.push_back(std::move(pattern));
  }
  return conditions;
}

// dict must be a dictionary: unlike the other helpers, this one calls AsDict without a test and
// relies on the one in Parse.
std::optional<uint64_t> FilePolicy::ParseSizeLimit(const SyncFilesController& controller,
                                                   const BencEntity& dict) const {
  const BencEntity* limit = dict.AsDict().Find("sizeLimit");
  const std::string& path = controller.GetFolderRootPath();
  if (limit == nullptr || !limit->IsDict()) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: null size limit%s", "");
    return std::nullopt;
  }
  const std::string type = limit->AsDict().GetString("type");
  const int64_t value = limit->AsDict().GetInt64("value", 0);
  if (type == "absolute") {
    // A negative byte count is no limit at all, not one above any disk.
    if (value <= 0) {
      LogDebug(LogCategory::kFiles, "FilePolicy[null]: null size limit%s", "");
      return std::nullopt;
    }
    return static_cast<uint64_t>(value);
  }
  if (type != "percent") {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: null size limit%s", "");
    return std::nullopt;
  }
  std::string where;
  FormatString(where, ", path: %s", path.c_str());
  // Without a strategy the size counts as unknown, the same all-ones value the test below refuses.
  const uint64_t drive =
      controller.strategy != nullptr ? controller.strategy->GetDriveTotalSpace() : UINT64_MAX;
  // An unknown drive size (all ones) would give a limit above any disk.
  if (value < 1 || value > 100 || drive == UINT64_MAX) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: null size limit%s", where.c_str());
    return std::nullopt;
  }
  // Worked out in double, since drive times value could overflow 64 bits. A drive of 500000000000
  // bytes at 10 percent gives 50000000000.
  const double bytes = static_cast<double>(drive) / 100.0 * static_cast<double>(value);
  const uint64_t result = static_cast<uint64_t>(bytes);
  // The cast drops the fraction: 50 bytes at 1 percent come to 0.5, then 0, which is refused like
  // a missing limit.
  if (result == 0) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: null size limit%s", where.c_str());
    return std::nullopt;
  }
  return result;
}

// There are two kinds of empty: nullopt refuses the policy, while a null pointer inside is
// accepted and stands for no ordering. Null comes from a missing, empty or non-dictionary
// priority, a download_priority of 0 or an empty rule string.
std::optional<std::shared_ptr<DownloadQueueSorting>> FilePolicy::ParsePriority(
    const BencEntity& dict) {
  const BencEntity* priority = dict.IsDict() ? dict.AsDict().Find("priority") : nullptr;
  if (priority == nullptr || !priority->IsDict() || priority->GetMapUnchecked().empty()) {
    return std::shared_ptr<DownloadQueueSorting>();
  }
  const std::string type = priority->AsDict().GetString("type");
  try {
    if (type == "download_priority") {
      // The default -1 is none of the accepted values, so a missing value ends in the refusal at
      // the bottom.
      const int64_t value = priority->AsDict().GetInt64("value", -1);
      if (value == 0) return std::shared_ptr<DownloadQueueSorting>();
      if (value == 1 || value == 2) {
        return std::shared_ptr<DownloadQueueSorting>(
            std::make_shared<DownloadQueueSortingByTime>(static_cast<int>(value)));
      }
    } else if (type == "file_download_priority") {
      const BencEntity* value = priority->AsDict().Find("value");
      if (value != nullptr && value->IsString()) {
        const std::string rules(value->GetStringView());
        if (rules.empty()) return std::shared_ptr<DownloadQueueSorting>();
        return std::shared_ptr<DownloadQueueSorting>(
            std::make_shared<DownloadQueueSortingByFilename>(rules));
      }
    }
  } catch (const std::exception& error) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: invalid priority %s: %S",
             priority->ToJsonString().c_str(), error.what());
    return std::nullopt;
  }
  LogDebug(LogCategory::kFiles, "FilePolicy[null]: invalid priority %s",
           priority->ToJsonString().c_str());
  return std::nullopt;
}

// The pair is (until, when), the reverse of the order they are read in: when 80 and until 60
// return (60, 80). A missing or empty clearCache gives (0, 0).
std::optional<std::pair<int32_t, int32_t>> FilePolicy::ParseClearCache(const BencEntity& dict) {
  const BencEntity* clear = dict.IsDict() ? dict.AsDict().Find("clearCache") : nullptr;
  if (clear == nullptr || !clear->IsDict() || clear->GetMapUnchecked().empty()) {
    return std::make_pair(0, 0);
  }
  // As unsigned, -1 becomes 18446744073709551615, so the single test against 100 also refuses
  // negative numbers.
  const auto when = static_cast<uint64_t>(clear->AsDict().GetInt64("when", 0));
  const auto until = static_cast<uint64_t>(clear->AsDict().GetInt64("until", 0));
  if (when > 100 || until > 100 || when < until) return std::nullopt;
  return std::make_pair(static_cast<int32_t>(until), static_cast<int32_t>(when));
}

bool FilePolicy::Parse(SyncFilesController& controller, const BencEntity& dict) {
  if (!dict.IsDict()) {
    LogDebug(LogCategory::kFiles, "FilePolicy[null]: no policy %S, dict=%s", "pinning",
             dict.ToJsonString().c_str());
    return false;
  }
  const char separator = controller.GetSeparator() == '\\' ? '\\' : '/';
  // Everything is built before anything changes: a refusal keeps the policy
  // in force.
  std::optional<Conditions> pinning = ParseConditions(dict, separator, "pinning");
  if (!pinning) return false;
  std::optional<Conditions> hydration = ParseConditions(dict, separator, "hydration");
  if (!hydration) return false;
  std::optional<Conditions> exclusion = ParseConditions(dict, separator, "exclusion");
  if (!exclusion) return false;
  const std::optional<uint64_t> limit = ParseSizeLimit(controller, dict);
  if (!limit) return false;
  std::optional<std::shared_ptr<DownloadQueueSorting>> ordering = ParsePriority(dict);
  if (!ordering) return false;
  const std::optional<std::pair<int32_t, int32_t>> thresholds = ParseClearCache(dict);
  if (!thresholds) return false;

  // No step from here on can refuse. The ordering handed over is a null pointer when the policy
  // names none.
  controller.ForceDownloadQueueSorting(std::move(*ordering), "FilePolicy");
  // The pair is turned round again: when goes first, then until, so 80 and 60 for the values
  // above.
  controller.SetCleanupWatermarks(thresholds->second, thresholds->first);
  pinning_ = std::move(*pinning);
  hydration_ = std::move(*hydration);
  exclusion_ = std::move(*exclusion);
  sizeLimit_ = *limit;
  separator_ = separator;
  valid_ = true;
  return true;
}

// One matching pattern is enough, so the order of the list does not affect the answer.
bool FilePolicy::MatchPath(const char* path, size_t length, const Conditions& list) const {
  if (!valid_) return false;
  for (const Pattern& pattern : list) {
    if (pattern->GetError().IsError()) continue;
    if (pattern->Match(path, length)) return true;
  }
  return false;
}

bool FilePolicy::MatchEntry(const SyncFileEntry& entry, const Conditions& list) const {
  if (!valid_ || list.empty()) return false;
  // Reused entry after entry: the apply job tests every entry of a folder.
  thread_local std::string path;
  // The path must use the separator that Parse normalized the patterns to, or a separator in a
  // pattern would not match.
  entry.GetPath(separator_, path);
  return MatchPath(path.data(), path.size(), list);
}
