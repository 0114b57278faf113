#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CompiledRegex.h"
#include "core/DownloadQueueSorting.h"

// One line of a folder's file priority rules: files whose relative path the
// expression finds a match in get the priority.
struct FilenamePriorityRule {
  uint32_t priority = 0;
  std::shared_ptr<const CompiledRegex> expression;
};

// Orders a download queue by file-name rules: a file takes the priority of
// the first rule whose expression matches somewhere in its path relative to
// the folder root (0 when none does), and higher priorities go first. A
// file's priority is computed once and kept in its entry (extra part 18,
// 0xFFFFFFFF for "not computed"), so the expressions run once per file, not
// once per comparison; a new ordering must therefore start from cleared
// entries (NeedsPriorityReset).
//
// The rules text: one rule per line, "<decimal priority> /<expression>/" or
// ".../i" for a case-insensitive one; blank lines and lines starting with '#'
// are skipped; only a space separates priority and expression.
//
// Core thread only: the comparator writes the kept priorities into the
// entries, and holds a plain pointer to its ordering.
class DownloadQueueSortingByFilename final : public DownloadQueueSorting {
 public:
  // Throws std::runtime_error with the parse's message when the text is not
  // a valid rules text (std::out_of_range "stoul" for a priority beyond 64
  // bits).
  explicit DownloadQueueSortingByFilename(const std::string& rules);

  Comparator GetQueueComparator() const override;

  // The rules in text order; throws as the constructor does.
  static std::vector<FilenamePriorityRule> ParseRules(const std::string& text);

  // The entry's kept priority, or the priority by the rules, then kept.
  uint32_t GetFilePriority(SyncFileEntry* entry) const;
  // The priority by the rules, without the kept value. A search the
  // expression library cannot finish (its limits) counts as no match and is
  // logged.
  uint32_t ComputeFilePriority(const SyncFileEntry* entry) const;

  const std::vector<FilenamePriorityRule>& GetRules() const { return rules_; }

  // The kept value of an entry whose priority has not been computed.
  static constexpr uint32_t kNoPriority = 0xFFFFFFFF;
  // The priority the entry keeps; kNoPriority when it keeps none.
  static uint32_t GetKeptPriority(const SyncFileEntry* entry);

 private:
  std::vector<FilenamePriorityRule> rules_;
  const uint32_t defaultPriority_ = 0;
};
