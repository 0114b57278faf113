/*
 * Turns a query over one folder's files into an operation tree and pages through its matches.
 * Create hands the folder's settings to a comparator, parses the tree with it and sets the
 * counters. Evaluate then takes one entry at a time and uses up skip before remaining, so the
 * order of the entries decides which matches are returned.
 */
#include "core/entity-query/files/FilesQuery.h"

#include <algorithm>

#include "core/TransferSettings.h"
#include "core/entity-query/EntityQueryParse.h"
#include "core/entity-query/files/FilesQueryComparator.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/FilesControllerStrategy.h"

FilesQueryContext FilesQuery::MakeContext(const SyncFilesController& controller) {
  FilesQueryContext context;
  // A plain pointer that keeps nothing alive: the share must outlive the use of this context.
  context.share = &controller.GetShare();
  context.selectiveSync = controller.selectiveSync;
  context.waveAndGoTimeout = controller.GetSettings().GetInt(TransferSettings::kWaveAndGoTimeout);
  context.separator = controller.GetSeparator() == '\\' ? '\\' : '/';
  context.rootPath = controller.GetFolderRootPath();
  if (controller.strategy != nullptr) {
    // Captures the strategy pointer and not the controller, whose reference is good only for this
    // call.
    context.keptKind = [strategy = controller.strategy](const SyncFileEntry& entry) {
      return strategy->GetKeptKind(entry);
    };
  }
  return context;
}

FilesQuery FilesQuery::Create(const std::shared_ptr<SyncFilesController>& controller,
                              const BencEntity& where, uint64_t limit, uint64_t offset,
                              bool caseInsensitive) {
  FilesQuery query;
  query.skip = offset;
  query.remaining = std::min(limit, kMaxResults);
  auto comparator = std::make_shared<FilesQueryComparator>(caseInsensitive);
  // Before the tree is built: "path" values are prepared to the folder's
  // form as their leaves are made.
  if (controller != nullptr) comparator->SetContext(MakeContext(*controller));
  query.root = EntityQuery::ParseOperation<SyncFileEntry, FilesQueryComparatorResult>(
      where, std::shared_ptr<EntityQuery::Comparator<SyncFileEntry, FilesQueryComparatorResult>>(
                 comparator));
  return query;
}

FilesQueryComparatorResult FilesQuery::Evaluate(const SyncFileEntry& entry) {
  if (remaining == 0 || root == nullptr) return FilesQueryComparatorResult();
  FilesQueryComparatorResult result = root->Evaluate(entry);
  if (!result.IsMatch()) return FilesQueryComparatorResult();
  // Only matches count here: with an offset of 2 and a limit of 3 the first two matches are
  // dropped, the next three returned, and later entries stop at the check above without running
  // the tree.
  if (skip > 0) {
    --skip;
    return FilesQueryComparatorResult();
  }
  --remaining;
  return result;
}
