#pragma once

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

 private:
  std::unique_ptr<Node> root_;
};
