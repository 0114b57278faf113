#pragma once

#include <cstdint>
#include <memory>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/FilesQueryComparatorResult.h"

class SyncFileEntry;
class SyncFilesController;
struct FilesQueryContext;

// A files query ready to run over one folder: the root of its tree (which
// owns the comparator) and the paging counters. A plain value: copies share
// the tree and count on their own. Core thread.
struct FilesQuery {
  // No query returns more matches than this.
  static constexpr uint64_t kMaxResults = 10000;

  // The tree of where over controller's folder (controller may be null: the
  // columns that read the folder then count as not set). limit is capped at
  // kMaxResults, unsigned, so a limit of -1 also becomes kMaxResults.
  static FilesQuery Create(const std::shared_ptr<SyncFilesController>& controller,
                           const BencEntity& where, uint64_t limit, uint64_t offset,
                           bool caseInsensitive);
  // What the columns read of controller's folder.
  static FilesQueryContext MakeContext(const SyncFilesController& controller);

  // A tree was built and all of it is valid.
  bool IsValid() const { return root != nullptr && root->IsValid(); }
  // entry's result when it matches and is neither skipped by the offset nor
  // past the limit; else the no-match result.
  FilesQueryComparatorResult Evaluate(const SyncFileEntry& entry);

  EntityQuery::OperationPtr<SyncFileEntry, FilesQueryComparatorResult> root;
  // Matches still to drop, and still to return.
  uint64_t skip = 0;
  uint64_t remaining = 0;
};
