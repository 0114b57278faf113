#include "fs/JobInfoTree.h"

#include <utility>

#include "logging/Log.h"

const JobInfoTree::WalkPosition& JobInfoTree::GetEndPosition() {
  static const WalkPosition end;
  return end;
}

std::vector<JobInfoTree::Node*> JobInfoTree::Walk(const PathVector& path) const {
  std::vector<Node*> chain;
  chain.reserve(path.Size() + 1);
  Node* node = tree_.GetRoot();
  chain.push_back(node);
  for (std::string_view component : path) {
    const uint32_t index = node->FindChildIndex(component);
    if (index == node->GetChildCount()) break;
    node = node->GetChild(index);
    chain.push_back(node);
  }
  return chain;
}

bool JobInfoTree::HasFlags(const PathVector& path, uint32_t mask) const {
  const Node* node = tree_.GetRoot();
  for (std::string_view component : path) {
    const uint32_t count = node->GetChildCount();
    if (count == 0) return false;
    if (Node::CompareName(node->GetChild(0)->GetName(), component) > 0 ||
        Node::CompareName(node->GetChild(count - 1)->GetName(), component) < 0) {
      return false;
    }
    const Node* child = node->GetChild(node->LowerBound(component));
    if (Node::CompareName(child->GetName(), component) != 0) return false;
    node = child;
  }
  const Info* info = node->GetInfo();
  return info != nullptr && (info->flags & mask) != 0;
}

bool JobInfoTree::HasFlagOnPathOrAbove(const PathVector& path, uint32_t mask) const {
  for (const Node* node : Walk(path)) {
    const Info* info = node->GetInfo();
    if (info != nullptr && (info->flags & mask) != 0) return true;
  }
  return false;
}

uint64_t JobInfoTree::GetLockCount() const {
  return uint64_t{RootInfo().count} + (IsRootFree() ? 0 : 1);
}

bool JobInfoTree::CanLock(const PathVector& path) const {
  if (!IsRootFree()) return false;
  if (path.IsEmpty()) return RootInfo().count == 0;
  if (RootInfo().count == 0) return true;
  const Node* node = tree_.GetRoot();
  for (size_t i = 0; i < path.Size(); ++i) {
    const uint32_t index = node->FindChildIndex(path[i]);
    if (index == node->GetChildCount()) return true;
    node = node->GetChild(index);
    const Info* info = node->GetInfo();
    // A node without a record has nothing locked at or below it.
    if (info == nullptr) return true;
    if ((info->flags & kLocked) != 0) return false;
    if (i + 1 == path.Size() && info->count != 0) return false;
  }
  return true;
}

JobInfoTree::Node* JobInfoTree::MakeNode(const PathVector& path, bool countLockBelow) {
  // Checked first so that a refused path leaves no count behind.
  for (std::string_view component : path) {
    if (component.find('\0') != std::string_view::npos) return nullptr;
  }
  Node* node = tree_.GetRoot();
  for (std::string_view component : path) {
    if (countLockBelow) ++node->EnsureInfo().count;
    node = node->FindOrAddChild(component);
  }
  return node;
}

void JobInfoTree::Lock(const PathVector& path) {
  Node* node = MakeNode(path, true);
  if (node == nullptr) ASSERT_FATAL();
  node->EnsureInfo().flags |= kLocked;
}

bool JobInfoTree::IsEmpty(const Node& node) {
  const Info* info = node.GetInfo();
  return node.GetChildCount() == 0 && (info == nullptr || (info->flags == 0 && info->count == 0));
}

void JobInfoTree::Prune(const std::vector<Node*>& chain, const PathVector& path) {
  for (size_t depth = chain.size() - 1; depth > 0; --depth) {
    if (!IsEmpty(*chain[depth])) return;
    Node* parent = chain[depth - 1];
    parent->RemoveChildAt(parent->FindChildIndex(path[depth - 1]));
  }
}

void JobInfoTree::Unlock(const PathVector& path) {
  const std::vector<Node*> chain = Walk(path);
  Info* info = chain.size() == path.Size() + 1 ? chain.back()->GetInfo() : nullptr;
  if (info == nullptr || (info->flags & kLocked) == 0) ASSERT_FATAL();
  info->flags &= ~kLocked;
  for (size_t depth = 0; depth + 1 < chain.size(); ++depth) --chain[depth]->GetInfo()->count;
  Prune(chain, path);
}

bool JobInfoTree::SetFlags(const PathVector& path, uint32_t mask) {
  Node* node = MakeNode(path, false);
  if (node == nullptr) return false;
  Info& info = node->EnsureInfo();
  if ((info.flags & mask) != 0) return false;
  info.flags |= mask;
  return true;
}

void JobInfoTree::ClearFlags(const PathVector& path, uint32_t mask) {
  const std::vector<Node*> chain = Walk(path);
  if (chain.size() != path.Size() + 1) ASSERT_FATAL();
  Info* info = chain.back()->GetInfo();
  if (info != nullptr) info->flags &= ~mask;
  Prune(chain, path);
}

JobInfoTree::FlagGuard::FlagGuard(JobInfoTree& tree, PathVector path, uint32_t mask)
    : tree_(tree.SetFlags(path, mask) ? &tree : nullptr), path_(std::move(path)), mask_(mask) {}

JobInfoTree::FlagGuard::FlagGuard(FlagGuard&& other) noexcept
    : tree_(std::exchange(other.tree_, nullptr)),
      path_(std::move(other.path_)),
      mask_(other.mask_) {}

JobInfoTree::FlagGuard& JobInfoTree::FlagGuard::operator=(FlagGuard&& other) noexcept {
  if (this != &other) {
    Release();
    tree_ = std::exchange(other.tree_, nullptr);
    path_ = std::move(other.path_);
    mask_ = other.mask_;
  }
  return *this;
}

JobInfoTree::FlagGuard::~FlagGuard() {
  Release();
}

void JobInfoTree::FlagGuard::Release() {
  if (tree_ != nullptr) std::exchange(tree_, nullptr)->ClearFlags(path_, mask_);
}
