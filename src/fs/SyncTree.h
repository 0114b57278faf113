#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

// A path tree of Node (a SyncNodeBase<T>) whose root stands for the empty
// path. The default root carries a T record from construction to
// destruction; a named root (the tree's place, which no path includes)
// carries none.
template <class Node, class T>
class SyncTree {
 public:
  SyncTree() : root_(std::make_unique<Node>("")) { root_->EnsureInfo(); }
  explicit SyncTree(std::string_view rootName) : root_(std::make_unique<Node>(rootName)) {}

  Node* GetRoot() const { return root_.get(); }

  // Removes, depth first, every node below the root that is left without
  // children and has no record or one below limit (T ordered by <). True
  // when a node was removed.
  bool RemoveOlderThan(const T& limit) { return RemoveOlderBelow(*root_, limit); }

 private:
  template <class AnyNode>
  static bool RemoveOlderBelow(AnyNode& node, const T& limit) {
    bool removed = false;
    for (uint32_t i = node.GetChildCount(); i-- > 0;) {
      auto* child = node.GetChild(i);
      if (RemoveOlderBelow(*child, limit)) removed = true;
      if (child->GetChildCount() == 0 &&
          (child->GetInfo() == nullptr || *child->GetInfo() < limit)) {
        node.RemoveChildAt(i);
        removed = true;
      }
    }
    return removed;
  }

  std::unique_ptr<Node> root_;
};
