#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/SyncNodeBase.h"
#include "fs/SyncTree.h"
#include "fs/util/PathVector.h"

// A folder's sparse tree of busy paths: the paths locked by running entry
// jobs (flag 1, with the count of locked paths strictly below each node) and
// the marks other jobs put on paths while they work (2 a check after a
// file-system event, 4 or 8 a folder scan, 16 a metadata calculation). Only
// flag 1 takes part in the counts and in CanLock. A node that carries
// nothing and has no children is pruned at once; the root always stays.
// Owned by the folder's files controller; no lock of its own: core thread
// under the core lock.
class JobInfoTree {
 public:
  static constexpr uint32_t kLocked = 0x01;

  struct Info {
    uint32_t flags = 0;
    // Locked paths strictly below the node.
    uint32_t count = 0;
  };
  using Node = SyncNodeBase<Info>;

  // Where the tree's path walks stop: no node, an empty path, index 0. One
  // for the process, made on first use.
  struct WalkPosition {
    Node* node = nullptr;
    PathVector path;
    size_t index = 0;
  };
  static const WalkPosition& GetEndPosition();

  // Holds mask on a path for its life: it sets the bits when made and, when
  // that succeeded, clears them when it ends. Moving hands the clearing on.
  class FlagGuard {
   public:
    FlagGuard(JobInfoTree& tree, PathVector path, uint32_t mask);
    FlagGuard(FlagGuard&& other) noexcept;
    FlagGuard& operator=(FlagGuard&& other) noexcept;
    ~FlagGuard();
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

    // The bits were free and are held by this guard.
    bool IsHeld() const { return tree_ != nullptr; }

   private:
    void Release();

    JobInfoTree* tree_;
    PathVector path_;
    uint32_t mask_;
  };

  // True when the node at exactly path exists, has a record, and its flags
  // share a bit with mask. Reads the tree only; copies nothing.
  bool HasFlags(const PathVector& path, uint32_t mask) const;
  // True when the root's flags, or those of any node on the way down to path
  // (path's own included), share a bit with mask.
  bool HasFlagOnPathOrAbove(const PathVector& path, uint32_t mask) const;
  // The root itself is not locked.
  bool IsRootFree() const { return (RootInfo().flags & kLocked) == 0; }
  // The number of locked paths, the root included.
  uint64_t GetLockCount() const;

  // No locked path is path, one of its ancestors or below it.
  bool CanLock(const PathVector& path) const;
  // Locks path (callers check CanLock first), counting it on the way down.
  void Lock(const PathVector& path);
  // Releases a locked path and prunes what it leaves empty. A path that is
  // not locked is a fatal error.
  void Unlock(const PathVector& path);

  // Sets mask on path's node (made with its record when missing); false, with
  // nothing changed, when the node already carries a bit of mask.
  bool SetFlags(const PathVector& path, uint32_t mask);
  // Clears mask on path's node and prunes what that leaves empty. A path not
  // in the tree is a fatal error.
  void ClearFlags(const PathVector& path, uint32_t mask);

 private:
  // The nodes from the root down to path's, the root first; shorter when a
  // component has no node.
  std::vector<Node*> Walk(const PathVector& path) const;
  // path's node, made with the nodes on the way when missing; null for a
  // component that cannot be a name.
  Node* MakeNode(const PathVector& path, bool countLockBelow);
  // Removes the empty nodes at the end of chain, deepest first; never the
  // root.
  static void Prune(const std::vector<Node*>& chain, const PathVector& path);
  static bool IsEmpty(const Node& node);
  const Info& RootInfo() const { return *tree_.GetRoot()->GetInfo(); }

  SyncTree<Node, Info> tree_;
};
