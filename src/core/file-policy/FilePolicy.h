#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CompiledRegex.h"
#include "util/BencEntity.h"

class DownloadQueueSorting;
class SyncFileEntry;
class SyncFilesController;

// One folder's file policy: which files its cache keeps (pinning), fetches
// (hydration) and leaves out (exclusion), as path conditions in PCRE2 syntax
// searched anywhere in a path below the folder root, and the room the local
// copies may take. Parsing also gives the folder its download ordering and
// its cache clean-up thresholds.
//
// Parse must not overlap with matching (the owner serialises them); matching
// runs on any number of threads at once, each with its own match state per
// pattern (CompiledRegex).
class FilePolicy {
 public:
  using Pattern = std::shared_ptr<const CompiledRegex>;
  using Conditions = std::vector<Pattern>;

  FilePolicy() = default;
  // Parses dict; IsValid tells the outcome.
  FilePolicy(SyncFilesController& controller, const BencEntity& dict);

  // true when dict was taken. A refused dict changes nothing: the policy and
  // the folder's ordering and thresholds stay as they were. Core thread
  // (it sets the folder's ordering and settings).
  bool Parse(SyncFilesController& controller, const BencEntity& dict);

  // Whether the text meets a condition of that list; false while the policy
  // is not valid.
  bool IsPinnedPath(const char* path, size_t length) const { return MatchPath(path, length, pinning_); }
  bool IsHydratedPath(const char* path, size_t length) const {
    return MatchPath(path, length, hydration_);
  }
  bool IsExcludedPath(const char* path, size_t length) const {
    return MatchPath(path, length, exclusion_);
  }
  // The same for the entry's path below the folder root, joined with the
  // folder's separator.
  bool IsPinned(const SyncFileEntry& entry) const { return MatchEntry(entry, pinning_); }
  bool IsHydrated(const SyncFileEntry& entry) const { return MatchEntry(entry, hydration_); }
  bool IsExcluded(const SyncFileEntry& entry) const { return MatchEntry(entry, exclusion_); }

  bool IsValid() const { return valid_; }
  uint64_t GetSizeLimit() const { return sizeLimit_; }
  const Conditions& GetPinning() const { return pinning_; }
  const Conditions& GetHydration() const { return hydration_; }
  const Conditions& GetExclusion() const { return exclusion_; }

  // Steps of Parse, each refusing with an empty answer.
  static std::optional<Conditions> ParseConditions(const BencEntity& dict, char separator,
                                                   const char* key);
  // The ordering, null for none.
  static std::optional<std::shared_ptr<DownloadQueueSorting>> ParsePriority(
      const BencEntity& dict);
  // (until, when).
  static std::optional<std::pair<int32_t, int32_t>> ParseClearCache(const BencEntity& dict);

 private:
  bool MatchPath(const char* path, size_t length, const Conditions& list) const;
  bool MatchEntry(const SyncFileEntry& entry, const Conditions& list) const;
  std::optional<uint64_t> ParseSizeLimit(const SyncFilesController& controller,
                                         const BencEntity& dict) const;

  Conditions pinning_;
  Conditions hydration_;
  Conditions exclusion_;
  uint64_t sizeLimit_ = 0;
  bool valid_ = false;
  char separator_ = '/';
};
