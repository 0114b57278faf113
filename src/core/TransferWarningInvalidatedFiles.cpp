/*
 * Reports read-only files that will not be synced, holding them in a shared InvalidatedFilesTree
 * that does the listing, counting and limiting. The warning adds saving, texts and the update mark
 * around that tree, and Refresh prunes files whose entries no longer carry the invalidated flag.
 * The collector fills the same trees from a pass over entries: construct it, call Visit per entry,
 * then Finish, which recounts the trees and hands back a warning if a new one is needed. The tree
 * may be null, so the methods check it before use.
 */
#include "core/TransferWarningInvalidatedFiles.h"

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

namespace {

using Kind = InvalidatedFilesTree::Kind;

// By kind; files of different kinds are changes, as the plural of changed
// files says.
constexpr const char* kSingleTexts[] = {
    TransferWarningInvalidatedFiles::kSingleText,
    "File '%w' was deleted on Read-Only agent, it won't be synced",
    "File '%w' was added on Read-Only agent, it won't be synced"};
// Indexed by the numeric value of Kind, like the single texts: a new kind needs an entry at the
// same position in both arrays.
constexpr const char* kPluralTexts[] = {
    "File '%w' and %z more were changed on Read-Only agent, they won't be synced",
    "File '%w' and %z more were deleted on Read-Only agent, they won't be synced",
    "File '%w' and %z more were added on Read-Only agent, they won't be synced"};

}  // namespace

const char* TransferWarningInvalidatedFiles::SingleText(Kind kind) {
  return kSingleTexts[static_cast<size_t>(kind)];
}

TransferWarningInvalidatedFiles::TransferWarningInvalidatedFiles(InvalidatedFilesTree::Ptr tree)
    : TransferWarning(kType), tree_(std::move(tree)) {
  // Reads the member, since the parameter has been moved from and is null by now.
  if (tree_ != nullptr) repeatLimit_ = tree_->GetLimit();
}

TransferWarningInvalidatedFiles::TransferWarningInvalidatedFiles(const BencodedDict& saved)
    : TransferWarning(saved) {
  const BencEntity* tree = saved.Find("tree");
  if (tree == nullptr || !tree->IsDict()) {
    // The warning stays without a tree, which IsActive reports as inactive, so the next Refresh
    // drops it.
    ASSERT_FAILED();
    return;
  }
  tree_ = std::make_shared<InvalidatedFilesTree>();
  // The limit goes in before the parse, so the tree already has it while it takes in the saved
  // files.
  tree_->SetLimit(repeatLimit_);
  tree_->Parse(tree->AsDict());
  tree_->Recount();
  const int64_t unlisted = saved.GetInt64("unlisted", 0);
  // A zero or negative count is skipped, so the cast to unsigned below cannot wrap into a huge
  // number.
  if (unlisted > 0) {
    std::optional<Kind> kind;
    const std::string name = saved.GetString("unlisted_kind");
    for (const Kind known : {Kind::kChanged, Kind::kDeleted, Kind::kAdded}) {
      // An absent or unknown name matches no kind, and the count is then restored without one.
      if (name == InvalidatedKindName(known)) kind = known;
    }
    tree_->RestoreUnlisted(static_cast<uint64_t>(unlisted), kind);
  }
}

bool TransferWarningInvalidatedFiles::IsActive() const {
  return TransferWarning::IsActive() && tree_ != nullptr && tree_->GetTotalFiles() != 0;
}

int32_t TransferWarningInvalidatedFiles::Refresh(BaseTransfer* transfer, bool) {
  // The flag is cleared in many places (the peers' version taken back, a
  // file deleted, the strategy changed): the loaded tree says which files
  // are still kept.
  const SyncFilesController* controller =
      transfer != nullptr ? transfer->filesController.get() : nullptr;
  bool pruned = false;
  // Before the controller is initialized its trees cannot be relied on to hold the entries, and a
  // file not found there would be pruned as if it had been settled.
  if (tree_ != nullptr && controller != nullptr && controller->initialized) {
    // A file made on a read-only side lives in the local files tree only.
    SyncFileEntryTree& tree = controller->GetTree();
    SyncFileEntryTree& local = controller->GetLocalFilesTree();
    // The callback answers true for a path to prune. A flagged entry in either tree is enough to
    // keep the file; a path found in neither is pruned.
    pruned = tree_->Prune([&tree, &local](const PathVector& path) {
      for (SyncFileEntryTree* holder : {&tree, &local}) {
        const SyncFileEntry* entry = holder->FindEntryByPathVector(&holder->GetRoot(), path);
        if (entry != nullptr && entry->HasFlag(0, SyncFileEntry::kInvalidated)) return false;
      }
      return true;
    });
    if (pruned) {
      // The recount has to come before IsActive below, which decides from the total whether the
      // warning is dropped.
      tree_->Recount();
      MarkUpdated();
    }
  }
  if (!IsActive()) return kRefreshDrop;
  return pruned ? kRefreshChanged : kRefreshUnchanged;
}

void TransferWarningInvalidatedFiles::WriteState(BencStreamWriter& writer) const {
  TransferWarning::WriteState(writer);
  BencEntity tree(BENC_DICT);
  if (tree_ != nullptr) tree_->Write(tree, true, 0, 0);
  // Written even without a tree, as an empty dictionary, because the restoring constructor asserts
  // when "tree" is missing.
  writer.AddString("tree").AddEntity(tree);
  if (tree_ == nullptr || tree_->GetUnlisted() == 0) return;
  // The files the tree's limit kept out, by count (and their kind when they
  // share one).
  writer.AddString("unlisted").AddInt64(static_cast<int64_t>(tree_->GetUnlisted()));
  const std::optional<Kind> kind = tree_->GetUnlistedKind();
  if (kind.has_value()) writer.AddString("unlisted_kind").AddString(InvalidatedKindName(*kind));
}

void TransferWarningInvalidatedFiles::SerializeData(BencodedDict& data, BaseTransfer* transfer,
                                                    uint64_t limit) const {
  BencEntity* list = StartFilesData(data, transfer);
  if (list == nullptr || tree_ == nullptr) return;
  tree_->WritePaths(list->AsList(), limit, std::string());
}

int32_t TransferWarningInvalidatedFiles::MergeFrom(
    const std::shared_ptr<BaseTransferError>& other) {
  const auto* invalidated = dynamic_cast<const TransferWarningInvalidatedFiles*>(other.get());
  if (!IsSameType(other) || invalidated == nullptr) return kNotMerged;
  // An active warning has a tree, so this check is also what makes the dereference below valid.
  if (!other->IsActive()) return kNothingToTake;
  if (tree_ == nullptr) tree_ = std::make_shared<InvalidatedFilesTree>();
  tree_->MergeFrom(*invalidated->tree_);
  return kMerged;
}

std::string TransferWarningInvalidatedFiles::GetDescription() const {
  if (tree_ == nullptr) return std::string();
  Kind first = Kind::kChanged;
  const std::string name = tree_->GetFirstFileName(&first);
  const uint64_t total = tree_->GetKeptFiles();
  // A single file brings its own kind, so one added file reads "was added". With two or more the
  // kind comes from the whole tree, not from the file that is named.
  const Kind kind = total > 1 ? tree_->GetCommonKind() : first;
  return FormatWarningText(name, ErrorInfo(), total, kSingleTexts[static_cast<size_t>(kind)],
                           kPluralTexts[static_cast<size_t>(kind)]);
}

void TransferWarningInvalidatedFiles::SetRepeatLimit(uint64_t limit) {
  TransferWarning::SetRepeatLimit(limit);
  // Passed on so that the tree and the warning keep the same limit.
  if (tree_ != nullptr) tree_->SetLimit(limit);
}

// Compares totals alone: a change that leaves the number of files as it was does not move the
// mark.
void TransferWarningInvalidatedFiles::MarkUpdatedIfCountChanged(uint64_t before) {
  if (tree_ != nullptr && tree_->GetTotalFiles() != before) MarkUpdated();
}

InvalidatedFilesTree::Ptr TransferWarningInvalidatedFiles::TakePath(const PathVector& path) {
  if (tree_ == nullptr) return nullptr;
  // The total must be read before the extraction, which changes it; otherwise the comparison would
  // find no difference.
  const uint64_t before = tree_->GetTotalFiles();
  InvalidatedFilesTree::Ptr taken = tree_->ExtractPath(path);
  MarkUpdatedIfCountChanged(before);
  return taken;
}

void TransferWarningInvalidatedFiles::MergeTree(const InvalidatedFilesTree& tree) {
  // A warning restored without a tree gets one here, so it can still take files.
  if (tree_ == nullptr) tree_ = std::make_shared<InvalidatedFilesTree>();
  const uint64_t before = tree_->GetTotalFiles();
  tree_->MergeFrom(tree);
  MarkUpdatedIfCountChanged(before);
}

bool TransferWarningInvalidatedFiles::WriteSubtree(BencodedDict& out, bool recursive,
                                                   const std::string& path, uint64_t start,
                                                   uint64_t count) const {
  InvalidatedFilesTree::Ptr node = tree_;
  const PathVector components = PathVector::FromString(path, '/');
  // Descends one component at a time: "a/b" looks up "a" in the root, then "b" in that node. A
  // missing child makes node null and ends the loop.
  for (size_t i = 0; node != nullptr && i < components.Size(); ++i) {
    node = node->FindChild(std::string(components[i]));
  }
  // Covers both a warning without a tree and a path that leads nowhere.
  if (node == nullptr) {
    out.InsertInt64("error", SE_INVALID_PARAMETER_VALUE);
    return false;
  }
  node->Write(*out.InsertDict("tree"), recursive, start, count);
  return true;
}

void TransferWarningInvalidatedFiles::SettleTree() {
  // An unchanged tree returns early, so a pass that found nothing new does not mark the warning as
  // updated.
  if (tree_ == nullptr || !tree_->HasChanges()) return;
  MarkUpdated();
  tree_->Recount();
}

InvalidatedFilesCollector::InvalidatedFilesCollector(
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored,
    std::shared_ptr<TransferWarningInvalidatedFiles> active, uint64_t limit)
    : ignored_(std::move(ignored)), active_(std::move(active)) {
  if (ignored_ != nullptr) ignoredTree_ = ignored_->GetTree();
  activeTree_ = active_ != nullptr ? active_->GetTree() : nullptr;
  // A fresh tree stands in when there is no active warning or it has no tree. Finish recognizes
  // this case by comparing pointers.
  if (activeTree_ == nullptr) activeTree_ = std::make_shared<InvalidatedFilesTree>();
  if (ignoredTree_ != nullptr) ignoredTree_->SetLimit(limit);
  activeTree_->SetLimit(limit);
}

void InvalidatedFilesCollector::Visit(const SyncFileEntry* entry, InvalidatedKind kind) {
  if (entry == nullptr) return;
  if (entry->HasFlag(0, SyncFileEntry::kInvalidated)) {
    // A file in the ignored tree is left there and not added to the active one, so it is not
    // reported again.
    if (ignoredTree_ == nullptr || !ignoredTree_->Contains(entry)) {
      activeTree_->AddEntry(entry, kind);
    }
    return;
  }
  // The entry is no longer invalidated, so it leaves both trees. The active removal runs first and
  // its result is kept, because the ignored tree may end the call before it is needed.
  const bool listed = activeTree_->RemoveEntry(entry);
  if (ignoredTree_ != nullptr && ignoredTree_->RemoveEntry(entry)) return;
  // Reached with an entry that neither tree listed. It may have been one of the files counted
  // without being listed, so the active tree gives up that count.
  if (!listed) activeTree_->ForgetUnlisted();
}

std::shared_ptr<TransferWarningInvalidatedFiles> InvalidatedFilesCollector::Finish() {
  if (ignored_ != nullptr) ignored_->SettleTree();
  // The same pointer means the files went straight into the active warning's own tree, so there is
  // no new warning to return.
  if (active_ != nullptr && active_->GetTree() == activeTree_) {
    active_->SettleTree();
    return nullptr;
  }
  // The collected tree needs a recount before its total can tell whether a warning is worth
  // making.
  activeTree_->Recount();
  if (activeTree_->GetTotalFiles() == 0) return nullptr;
  return std::make_shared<TransferWarningInvalidatedFiles>(activeTree_);
}
