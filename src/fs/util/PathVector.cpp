#include "fs/util/PathVector.h"

#include <algorithm>
#include <utility>

#include "logging/Log.h"
#include "util/PathUtil.h"
#include "util/posix/PosixUtil.h"

PathVector::PathVectorT(char separator) : components_(separator == 0 ? '/' : separator) {}

PathVector::PathVectorT(const PathVectorT& other)
    : text_(other.text_), components_(other.components_) {
  Rebased(other.text_.data());
}

PathVector::PathVectorT(PathVectorT&& other) noexcept : components_(std::move(other.components_)) {
  // A short text lives inside the string object and moves with its bytes.
  const char* oldBase = other.text_.data();
  text_ = std::move(other.text_);
  other.text_.clear();
  Rebased(oldBase);
}

PathVector& PathVector::operator=(const PathVectorT& other) {
  if (this != &other) {
    text_ = other.text_;
    components_ = other.components_;
    Rebased(other.text_.data());
  }
  return *this;
}

PathVector& PathVector::operator=(PathVectorT&& other) noexcept {
  if (this != &other) {
    const char* oldBase = other.text_.data();
    text_ = std::move(other.text_);
    components_ = std::move(other.components_);
    other.text_.clear();
    Rebased(oldBase);
  }
  return *this;
}

PathVector::PathVectorT(const PathVectorT& other, char separator) : PathVectorT(other) {
  SetSeparator(separator);
}

PathVector::PathVectorT(const std::vector<std::string>& components, char separator)
    : PathVectorT(separator) {
  for (const std::string& component : components) Append(component);
}

PathVector PathVector::FromComponents(const std::vector<std::string_view>& components,
                                      char separator) {
  PathVectorT path(separator);
  for (std::string_view component : components) path.Append(component);
  return path;
}

void PathVector::swap(PathVectorT& other) noexcept {
  std::swap(*this, other);
}

PathVector PathVector::FromString(std::string_view text, char separator) {
  PathVectorT path(separator);
  path.Assign(text, separator);
  return path;
}

void PathVector::Assign(std::string_view text, char separator) {
  Clear();
  components_.SetSeparator(separator == 0 ? '/' : separator);
  if (text.empty()) return;
  text_.assign(text);
  if (IsCloudPath(text)) {
    components_ = ComponentList::FromString(text_, '/');
  } else if (!Parse()) {
    text_ = components_.Join();
    Parse();
  }
}

bool PathVector::Parse() {
  components_.Clear();
  std::string_view rest = text_;
  if (!rest.empty() && rest[0] == GetSeparator()) {
    components_.PushBack(rest.substr(0, 1));
    rest.remove_prefix(1);
  }
  return components_.Split(rest);
}

void PathVector::SetSeparator(char separator) {
  if (separator == GetSeparator()) return;
  components_.SetSeparator(separator);
  for (size_t i = 0; i + 1 < Size(); ++i) {
    const char* after = components_[i].data() + components_[i].size();
    if (after != components_[i + 1].data())
      text_[static_cast<size_t>(after - text_.data())] = separator;
  }
}

void PathVector::Append(std::string_view component) {
  if (GetSeparator() == 0) ASSERT_FATAL();
  const char* oldBase = text_.data();
  if (text_.empty()) {
    text_.assign(component);
  } else {
    text_ += GetSeparator();
    text_ += component;
  }
  Rebased(oldBase);
  components_.PushBack(std::string_view(text_).substr(text_.size() - component.size()));
}

void PathVector::PopBack() {
  if (IsEmpty()) return;
  components_.PopBack();
  if (IsEmpty()) {
    text_.clear();
    return;
  }
  const std::string_view last = components_.Back();
  text_.resize(static_cast<size_t>(last.data() + last.size() - text_.data()));
}

void PathVector::Clear() {
  text_.clear();
  components_.Clear();
}

void PathVector::RemovePrefix(size_t count) {
  if (count == 0) return;
  if (count >= Size()) {
    Clear();
    return;
  }
  const size_t removed = static_cast<size_t>(components_[count].data() - text_.data());
  components_.RemovePrefix(count);
  text_.erase(0, removed);
  components_.Rebase(text_.data() + removed, text_.data());
}

void PathVector::SetLastComponent(std::string_view component) {
  if (IsEmpty()) {
    Append(component);
    return;
  }
  const size_t offset = static_cast<size_t>(components_.Back().data() - text_.data());
  const char* oldBase = text_.data();
  text_.replace(offset, components_.Back().size(), component);
  Rebased(oldBase);
  components_.SetBack(std::string_view(text_).substr(offset, component.size()));
}

std::string PathVector::ToString(char separator) const {
  return separator == GetSeparator() ? text_ : Join(0, separator);
}

std::string PathVector::GetSubPath(size_t count) const {
  if (count == 0 || count == Size()) return text_;
  const std::string_view last = components_[count - 1];
  return text_.substr(0, static_cast<size_t>(last.data() + last.size() - text_.data()));
}

std::string PathVector::GetParentPath() const {
  return Size() <= 1 ? std::string() : GetSubPath(Size() - 1);
}

PathVector PathVector::GetParent() const {
  PathVectorT parent(GetSeparator());
  if (Size() <= 1) return parent;
  parent.text_ = GetParentPath();
  parent.components_ = ComponentList(components_, 0, Size() - 1);
  parent.Rebased(text_.data());
  return parent;
}

bool PathVector::IsAncestorOf(const PathVectorT& path) const {
  if (Size() >= path.Size()) return false;
  return std::equal(begin(), end(), path.begin());
}

bool PathVector::IsAncestorOfAbsolute(const PathVectorT& path) const {
  return IsAncestorOf(MakeAbsolutePathVector(path));
}

PathVector MakeAbsolutePathVector(std::string_view text, char separator) {
  return PathVector::FromString(ToAbsolutePath(std::string(text)), separator);
}

PathVector MakeAbsolutePathVector(const PathVector& path) {
  return MakeAbsolutePathVector(path.ToString(path.GetSeparator()), path.GetSeparator());
}
