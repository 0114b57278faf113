#pragma once

#include <boost/regex.hpp>
#include <functional>
#include <string_view>

#include "core/entity-query/EntityQueryOperations.h"

class SharedLocksQueryComparator;
struct LockEntry;

// The columns a shared-locks query names. Filled before main, read-only
// after: any thread.
struct SharedLocksQueryColumn {
  using Result = EntityQuery::ComparatorResult;
  using Operation = EntityQuery::CompareOperation<LockEntry, Result>;

  std::function<bool(const BencEntity& value)> validator;
  std::function<Result(const SharedLocksQueryComparator& comparator, const LockEntry& entry,
                       const BencEntity& value, const Operation& operation)>
      comparator;
  // Empty: LIKE never matches the column.
  std::function<Result(const SharedLocksQueryComparator& comparator, const LockEntry& entry,
                       const boost::regex& regex)>
      likeMatcher;
  // Empty: SUBSTRING never matches the column.
  std::function<Result(const SharedLocksQueryComparator& comparator, const LockEntry& entry,
                       const BencEntity& value)>
      substringFinder;
  std::function<void(const SharedLocksQueryComparator& comparator, std::string_view column,
                     BencEntity& value)>
      valuePreparer;
};

// The column of that name (exact, case-sensitive), or null.
const SharedLocksQueryColumn* FindSharedLocksQueryColumn(std::string_view name);
// "duration": the comparator's current time minus the acquisition time, 0
// when negative; a comparator's own column.
const SharedLocksQueryColumn& SharedLocksDurationColumn();
