/*
 * Builds a lock filter from a where clause and evaluates entries against it. Without a filter,
 * Create still makes a tree but sets matchAll_, and Matches answers from that flag alone.
 */
#include "core/entity-query/shared-locks/LocksQuery.h"

#include "core/CoreClock.h"
#include "core/entity-query/EntityQueryParse.h"
#include "util/BencEntity.h"

namespace {

bool IsFilter(const BencEntity* where) {
  return where != nullptr && where->IsDict() && !where->GetMapUnchecked().empty();
}

}  // namespace

std::shared_ptr<LocksQuery> LocksQuery::Create(const BencEntity* where, int64_t now,
                                               bool caseInsensitive) {
  auto comparator = std::make_shared<SharedLocksQueryComparator>(caseInsensitive, now);
  if (!IsFilter(where)) {
    std::shared_ptr<LocksQuery> query(new LocksQuery(
        comparator,
        std::make_shared<EntityQuery::NoOperation<LockEntry, EntityQuery::ComparatorResult>>()));
    query->matchAll_ = true;
    return query;
  }
  // The tree is built on the same comparator object that the query keeps, so a later
  // SetCurrentTime also reaches the tree's duration tests.
  std::shared_ptr<EntityQuery::Comparator<LockEntry, EntityQuery::ComparatorResult>> base =
      comparator;
  Root root = EntityQuery::ParseOperation<LockEntry, EntityQuery::ComparatorResult>(*where, base);
  return std::shared_ptr<LocksQuery>(new LocksQuery(comparator, std::move(root)));
}

// Null tells the caller that there is no filter, where Create would give a query matching every
// lock.
std::shared_ptr<LocksQuery> LocksQuery::CreateIfFiltered(const BencEntity* where, int64_t now,
                                                         bool caseInsensitive) {
  return IsFilter(where) ? Create(where, now, caseInsensitive) : nullptr;
}

std::shared_ptr<LocksQuery> LocksQuery::CreateMatchAll() {
  return Create(nullptr, CachedWallClockSeconds(), true);
}

bool LocksQuery::Matches(const LockEntry& entry) const {
  if (matchAll_) return true;
  // A query without a tree matches nothing.
  return root_ != nullptr && root_->Evaluate(entry).IsMatch();
}
