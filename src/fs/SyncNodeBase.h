#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

// One node of a path tree whose nodes carry a record of type T: a name (one
// path component, a NUL-terminated copy that holds no zero byte; empty for
// the root), the children in ascending name order (CompareName) with no two
// of equal name, and the record, absent until an operation gives the node
// one. The owner of the tree says which thread may touch it.
template <class T>
class SyncNodeBase {
 public:
  explicit SyncNodeBase(std::string_view name) : name_(new char[name.size() + 1]) {
    std::memcpy(name_.get(), name.data(), name.size());
    name_[name.size()] = '\0';
  }
  SyncNodeBase(const SyncNodeBase&) = delete;
  SyncNodeBase& operator=(const SyncNodeBase&) = delete;

  const char* GetName() const { return name_.get(); }
  // The node this one is a child of; null for a root.
  SyncNodeBase* GetParent() const { return parent_; }
  uint32_t GetChildCount() const { return static_cast<uint32_t>(children_.size()); }
  // index < GetChildCount().
  SyncNodeBase* GetChild(uint32_t index) const { return children_[index].get(); }

  T* GetInfo() const { return info_.get(); }
  // The record, made with T's initial value when the node had none.
  T& EnsureInfo() {
    if (info_ == nullptr) info_ = std::make_unique<T>();
    return *info_;
  }
  // Replaces the record (null takes it away).
  void SetInfo(std::unique_ptr<T> info) { info_ = std::move(info); }

  // The child named component; null when there is none.
  SyncNodeBase* FindChild(std::string_view component) const {
    const uint32_t index = LowerBound(component);
    if (index < GetChildCount() && CompareName(GetChild(index)->GetName(), component) == 0) {
      return GetChild(index);
    }
    return nullptr;
  }
  // Destroys child, with everything below it; the others keep their order.
  void RemoveChild(const SyncNodeBase* child) {
    const uint32_t index = LowerBound(child->GetName());
    if (index < GetChildCount() && GetChild(index) == child) {
      children_.erase(children_.begin() + index);
    }
  }

  // The child named component, made in its ordered place when missing. A
  // component holding a zero byte cannot be a name: null.
  SyncNodeBase* FindOrAddChild(std::string_view component) {
    if (component.find('\0') != std::string_view::npos) return nullptr;
    const uint32_t index = LowerBound(component);
    if (index < GetChildCount() && CompareName(GetChild(index)->GetName(), component) == 0) {
      return GetChild(index);
    }
    auto child = std::make_unique<SyncNodeBase>(component);
    child->parent_ = this;
    SyncNodeBase* added = child.get();
    children_.insert(children_.begin() + index, std::move(child));
    return added;
  }

  // The position of the child named component; the child count when there
  // is none.
  uint32_t FindChildIndex(std::string_view component) const {
    const uint32_t index = LowerBound(component);
    if (index < GetChildCount() && CompareName(GetChild(index)->GetName(), component) == 0) {
      return index;
    }
    return GetChildCount();
  }
  // Destroys the child at index < GetChildCount() with its subtree.
  void RemoveChildAt(uint32_t index) { children_.erase(children_.begin() + index); }

  // The first child whose name does not order before component; the child
  // count when there is none.
  uint32_t LowerBound(std::string_view component) const {
    uint32_t lo = 0;
    uint32_t hi = GetChildCount();
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (CompareName(GetChild(mid)->GetName(), component) >= 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return hi;
  }

  // The order of byte strings with a proper prefix first, bytes unsigned,
  // name against component in place: < 0 when the name orders first, 0 when
  // equal, > 0 when it orders after. The name ends at its zero byte, which
  // is never taken for a byte of the component.
  static int CompareName(const char* name, std::string_view component) {
    for (size_t i = 0;; ++i) {
      const auto a = static_cast<unsigned char>(name[i]);
      if (i == component.size()) return a == 0 ? 0 : 1;
      if (a == 0) return -1;
      const auto b = static_cast<unsigned char>(component[i]);
      if (a != b) return a < b ? -1 : 1;
    }
  }

 private:
  std::unique_ptr<char[]> name_;
  SyncNodeBase* parent_ = nullptr;
  std::vector<std::unique_ptr<SyncNodeBase>> children_;
  std::unique_ptr<T> info_;
};
