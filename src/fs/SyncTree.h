#pragma once

#include <memory>

// A path tree of Node (a SyncNodeBase<T>) whose root stands for the empty
// path and carries a T record from construction to destruction.
template <class Node, class T>
class SyncTree {
 public:
  SyncTree() : root_(std::make_unique<Node>("")) { root_->EnsureInfo(); }

  Node* GetRoot() const { return root_.get(); }

 private:
  std::unique_ptr<Node> root_;
};
