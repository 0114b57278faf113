#pragma once

#include "core/entity-query/EntityQueryOperations.h"

struct LockEntry;
struct SharedLocksQueryColumn;

// A shared-locks query's comparator: looks every column up in the
// shared-locks column table and runs its functions. Held by the query's
// tree; used on the thread that evaluates it.
class SharedLocksQueryComparator
    : public EntityQuery::Comparator<LockEntry, EntityQuery::ComparatorResult> {
 public:
  using Result = EntityQuery::ComparatorResult;
  using Operation = EntityQuery::CompareOperation<LockEntry, Result>;

  // now: the reference of "duration", wall-clock seconds as the entries'
  // acquisition times are; 0 takes the core's cached wall clock.
  explicit SharedLocksQueryComparator(bool caseInsensitive, int64_t now = 0);

  void PrepareValue(std::string_view operatorName, std::string_view column,
                    BencEntity& value) override;
  Result Compare(const LockEntry& entry, std::string_view column, const BencEntity& value,
                 const Operation& operation) override;
  Result Like(const LockEntry& entry, std::string_view column, const boost::regex& regex,
              const Operation& operation) override;
  Result Substring(const LockEntry& entry, std::string_view column, const BencEntity& value,
                   const Operation& operation) override;
  bool IsValidValue(std::string_view column, const BencEntity& value) override;
  bool IsCaseInsensitive() override { return caseInsensitive_; }
  bool FoldsCase() const { return caseInsensitive_; }
  void SetCurrentTime(int64_t now) { currentTime_ = now; }
  int64_t GetCurrentTime() const { return currentTime_; }

 private:
  // The process-wide table, then "duration", which reads the current time.
  const SharedLocksQueryColumn* FindColumn(std::string_view column) const;

  bool caseInsensitive_;
  int64_t currentTime_;
};
