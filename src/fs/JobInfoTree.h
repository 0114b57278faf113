#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/SyncNodeBase.h"
#include "fs/SyncTree.h"
#include "fs/util/PathVector.h"

// A folder's record of the paths its jobs work on: a job registered at a
// path (flag 1, with the count of jobs registered strictly below each node)
// and paths held by running work (2 a check after a file-system event, 4 or
// 8 a folder scan, 16 a metadata calculation). Owned by the folder's files
// controller; no lock of its own: core thread under the core lock.
class JobInfoTree {
 public:
  struct Info {
    uint32_t flags = 0;
    uint32_t jobsBelow = 0;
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

  // True when the node at exactly path exists, has a record, and its flags
  // share a bit with mask. Reads the tree only; copies nothing.
  bool HasFlags(const PathVector& path, uint32_t mask) const;
  // No job is registered for the empty path (flag 1 of the root is clear).
  bool IsRootFree() const { return (tree_.GetRoot()->GetInfo()->flags & 1) == 0; }

  // Sets mask on path's node (made with its record when missing); false, with
  // nothing changed, when the node already carries a bit of mask.
  bool TrySetFlags(const PathVector& path, uint32_t mask);
  // Registers a job at path: flag 1 on its node, and one more job below for
  // the root and each node down to path's parent.
  void AddJob(const PathVector& path);

 private:
  // path's node, made with the nodes on the way when missing; null for a
  // component that cannot be a name.
  Node* MakeNode(const PathVector& path, bool countJobBelow);

  SyncTree<Node, Info> tree_;
};
