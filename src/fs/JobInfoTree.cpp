#include "fs/JobInfoTree.h"

const JobInfoTree::WalkPosition& JobInfoTree::GetEndPosition() {
  static const WalkPosition end;
  return end;
}

bool JobInfoTree::HasFlags(const PathVector& path, uint32_t mask) const {
  const Node* node = tree_.GetRoot();
  if (node == nullptr) return false;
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

JobInfoTree::Node* JobInfoTree::MakeNode(const PathVector& path, bool countJobBelow) {
  // Checked first so that a refused path leaves no count behind.
  for (std::string_view component : path) {
    if (component.find('\0') != std::string_view::npos) return nullptr;
  }
  Node* node = tree_.GetRoot();
  for (std::string_view component : path) {
    if (countJobBelow) ++node->EnsureInfo().jobsBelow;
    node = node->FindOrAddChild(component);
    if (node == nullptr) return nullptr;
  }
  return node;
}

bool JobInfoTree::TrySetFlags(const PathVector& path, uint32_t mask) {
  Node* node = MakeNode(path, false);
  if (node == nullptr) return false;
  Info& info = node->EnsureInfo();
  if ((info.flags & mask) != 0) return false;
  info.flags |= mask;
  return true;
}

void JobInfoTree::AddJob(const PathVector& path) {
  Node* node = MakeNode(path, true);
  if (node != nullptr) node->EnsureInfo().flags |= 1;
}
