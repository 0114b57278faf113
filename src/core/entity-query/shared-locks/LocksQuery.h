#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/shared-locks/SharedLocksQueryComparator.h"

class BencEntity;
struct LockEntry;

// A where clause over a folder's shared locks, or none: one comparator and
// the operation tree built with it. Belongs to the action job that made it;
// one thread at a time.
class LocksQuery {
 public:
  using Root = EntityQuery::OperationPtr<LockEntry, EntityQuery::ComparatorResult>;

  // where null or an empty dictionary matches every lock. now: wall-clock
  // seconds, the reference of "duration".
  static std::shared_ptr<LocksQuery> Create(const BencEntity* where, int64_t now,
                                            bool caseInsensitive);
  // Only for a where clause with at least one key; else nothing.
  static std::shared_ptr<LocksQuery> CreateIfFiltered(const BencEntity* where, int64_t now,
                                                      bool caseInsensitive);
  // Every lock, case-insensitive, at the core's current time.
  static std::shared_ptr<LocksQuery> CreateMatchAll();

  void SetCurrentTime(int64_t now) { comparator_->SetCurrentTime(now); }
  // False when the clause formed no valid tree: the action refuses it.
  bool IsValid() const { return root_ != nullptr && root_->IsValid(); }
  bool Matches(const LockEntry& entry) const;
  const Root& GetRoot() const { return root_; }

 private:
  LocksQuery(std::shared_ptr<SharedLocksQueryComparator> comparator, Root root)
      : comparator_(std::move(comparator)), root_(std::move(root)) {}

  std::shared_ptr<SharedLocksQueryComparator> comparator_;
  Root root_;
  bool matchAll_ = false;
};
