#pragma once

#include "core/entity-query/EntityQueryOperations.h"

struct LockEntry;

// A shared-locks query's comparator: looks every column up in the
// shared-locks column table and runs its functions. Held by the query's
// tree; used on the thread that evaluates it.
class SharedLocksQueryComparator
    : public EntityQuery::Comparator<LockEntry, EntityQuery::ComparatorResult> {
 public:
  using Result = EntityQuery::ComparatorResult;
  using Operation = EntityQuery::CompareOperation<LockEntry, Result>;

  explicit SharedLocksQueryComparator(bool caseInsensitive) : caseInsensitive_(caseInsensitive) {}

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

 private:
  bool caseInsensitive_;
};
