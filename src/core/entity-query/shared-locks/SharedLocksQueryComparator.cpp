/*
 * Carries out a query's column operations on lock entries by passing each to a function of the
 * column's descriptor, found through FindColumn. The functions that prepare, compare and search
 * also receive this comparator, through which the case setting and the current time can be read.
 * An unknown column matches nothing.
 */
#include "core/entity-query/shared-locks/SharedLocksQueryComparator.h"

#include "core/CoreClock.h"
#include "core/entity-query/SharedLocksQueryColumns.h"
#include "logging/Log.h"

// A now of 0 means unset, so the cached clock steps in; SetCurrentTime stores what it gets without
// this replacement.
SharedLocksQueryComparator::SharedLocksQueryComparator(bool caseInsensitive, int64_t now)
    : caseInsensitive_(caseInsensitive), currentTime_(now != 0 ? now : CachedWallClockSeconds()) {}

// The shared table is asked first, so duration is reached only when the table has no column of
// that name.
const SharedLocksQueryColumn* SharedLocksQueryComparator::FindColumn(
    std::string_view column) const {
  if (const SharedLocksQueryColumn* found = FindSharedLocksQueryColumn(column)) return found;
  return column == "duration" ? &SharedLocksDurationColumn() : nullptr;
}

void SharedLocksQueryComparator::PrepareValue(std::string_view, std::string_view column,
                                              BencEntity& value) {
  const SharedLocksQueryColumn* found = FindColumn(column);
  // A column without a preparer keeps the value as written.
  if (found != nullptr && found->valuePreparer) found->valuePreparer(*this, column, value);
}

SharedLocksQueryComparator::Result SharedLocksQueryComparator::Compare(const LockEntry& entry,
                                                                       std::string_view column,
                                                                       const BencEntity& value,
                                                                       const Operation& operation) {
  const SharedLocksQueryColumn* found = FindColumn(column);
  // An unknown column is an ordinary non-match, but a known one without a comparison function is a
  // fatal assertion.
  if (found == nullptr) return Result(false);
  if (!found->comparator) ASSERT_FATAL();
  return found->comparator(*this, entry, value, operation);
}

SharedLocksQueryComparator::Result SharedLocksQueryComparator::Like(const LockEntry& entry,
                                                                    std::string_view column,
                                                                    const boost::regex& regex,
                                                                    const Operation&) {
  const SharedLocksQueryColumn* found = FindColumn(column);
  // Unlike comparison, LIKE is optional for a column: one without a matcher matches no entry.
  if (found == nullptr || !found->likeMatcher) return Result(false);
  return found->likeMatcher(*this, entry, regex);
}

SharedLocksQueryComparator::Result SharedLocksQueryComparator::Substring(const LockEntry& entry,
                                                                         std::string_view column,
                                                                         const BencEntity& value,
                                                                         const Operation&) {
  const SharedLocksQueryColumn* found = FindColumn(column);
  if (found == nullptr || !found->substringFinder) return Result(false);
  return found->substringFinder(*this, entry, value);
}

bool SharedLocksQueryComparator::IsValidValue(std::string_view column, const BencEntity& value) {
  // A BENC_NONE value passes for any column, even an unknown one; other values need a column whose
  // validator accepts them.
  if (value.GetKind() == BENC_NONE) return true;
  const SharedLocksQueryColumn* found = FindColumn(column);
  return found != nullptr && found->validator && found->validator(value);
}
