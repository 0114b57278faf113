#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/InvalidatedFilesTree.h"
#include "core/TransferWarning.h"

// Files changed, deleted or added on a read-only agent, which will not be
// synced, as a tree. Saved always. Core thread only.
class TransferWarningInvalidatedFiles : public TransferWarning {
 public:
  static constexpr int32_t kType = 9;
  // The text for one changed file, "%w" its path.
  static constexpr const char* kSingleText =
      "File '%w' was changed on Read-Only agent, it won't be synced";

  // The text for one file of the kind, "%w" its path; also a files query's
  // info.
  static const char* SingleText(InvalidatedFilesTree::Kind kind);

  // The tree's limit becomes the warning's repeat limit.
  explicit TransferWarningInvalidatedFiles(InvalidatedFilesTree::Ptr tree);
  // The saved "tree"; without one the warning has no tree and is inactive.
  explicit TransferWarningInvalidatedFiles(const BencodedDict& saved);

  bool IsActive() const override;
  // Kept while the tree lists files.
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return tree_ != nullptr ? tree_->GetKeptFiles() : 0; }
  void WriteState(BencStreamWriter& writer) const override;
  void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  std::string GetDescription() const override;
  SYNC_ERROR GetErrorCode() const override { return SE_FS_INVALIDATED_FILE; }
  void SetRepeatLimit(uint64_t limit) override;

  // Takes the file or folder at path out of the warning.
  InvalidatedFilesTree::Ptr TakePath(const PathVector& path);
  void MergeTree(const InvalidatedFilesTree& tree);
  // "tree" of the folder at path (empty: the root), or "error" and false
  // when path names no folder of the tree.
  bool WriteSubtree(BencodedDict& out, bool recursive, const std::string& path, uint64_t start,
                    uint64_t count) const;

  const InvalidatedFilesTree::Ptr& GetTree() const { return tree_; }
  // After the collector changed the tree: recounted, and last_updated moved
  // when it changed.
  void SettleTree();

 private:
  // last_updated moves when the total files differ from before.
  void MarkUpdatedIfCountChanged(uint64_t before);

  InvalidatedFilesTree::Ptr tree_;
};

// Brings a folder's invalidated-files warnings up to date with its entries:
// the ignored warning's files stay ignored, the others go to the active
// warning, or to a new one. Core thread, one pass at a time.
class InvalidatedFilesCollector {
 public:
  // Either warning may be null. The trees take limit as their limit.
  InvalidatedFilesCollector(std::shared_ptr<TransferWarningInvalidatedFiles> ignored,
                            std::shared_ptr<TransferWarningInvalidatedFiles> active,
                            uint64_t limit);

  // kind: what was done to an invalidated entry.
  void Visit(const SyncFileEntry* entry, InvalidatedKind kind = InvalidatedKind::kChanged);
  // A new warning when there was no active one and files were collected;
  // else null.
  std::shared_ptr<TransferWarningInvalidatedFiles> Finish();

 private:
  std::shared_ptr<TransferWarningInvalidatedFiles> ignored_;
  std::shared_ptr<TransferWarningInvalidatedFiles> active_;
  InvalidatedFilesTree::Ptr ignoredTree_;
  InvalidatedFilesTree::Ptr activeTree_;
};
