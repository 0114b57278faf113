#include "fs/util/PathVectorT.h"

#include <algorithm>
#include <utility>

#include "cloud/util/CloudPath.h"

using ComponentList = PathVectorT<std::string_view>;

ComponentList::PathVectorT(PathVectorT&& other) noexcept
    : overflow_(std::move(other.overflow_)), word_(other.word_) {
  std::copy(std::begin(other.inPlace_), std::end(other.inPlace_), inPlace_);
  other.overflow_.clear();
  other.SetSize(0);
}

ComponentList& ComponentList::operator=(PathVectorT&& other) noexcept {
  if (this != &other) {
    std::copy(std::begin(other.inPlace_), std::end(other.inPlace_), inPlace_);
    overflow_ = std::move(other.overflow_);
    word_ = other.word_;
    other.overflow_.clear();
    other.SetSize(0);
  }
  return *this;
}

ComponentList::PathVectorT(const PathVectorT& other, char separator) : PathVectorT(other) {
  SetSeparator(separator);
}

ComponentList::PathVectorT(const PathVectorT& other, size_t first, size_t end)
    : PathVectorT(other.GetSeparator()) {
  for (size_t i = first; i < std::min(end, other.Size()); ++i) PushBack(other[i]);
}

ComponentList::PathVectorT(const std::vector<std::string>& strings, char separator)
    : PathVectorT(separator == 0 ? '/' : separator) {
  for (const std::string& text : strings) PushBack(text);
}

ComponentList ComponentList::FromString(std::string_view text, char separator) {
  PathVectorT list(separator == 0 ? '/' : separator);
  if (text.empty()) return list;
  if (CloudPath::IsCloudPath(text)) {
    list.SplitCloudPath(text);
    return list;
  }
  if (text[0] == list.GetSeparator()) {
    list.PushBack(text.substr(0, 1));
    text.remove_prefix(1);
  }
  list.Split(text);
  return list;
}

// Component 0 is the cloud root: from the text's first byte to the end of the
// container (the provider and its root components); each key component
// follows. A text without a provider has its first piece as the root.
void ComponentList::SplitCloudPath(std::string_view text) {
  SetSeparator('/');
  PathVectorT pieces('/');
  pieces.Split(text);
  const CloudPath cloud(text, false);
  const size_t rootPieces =
      cloud.GetProvider().empty() ? 1 : 2 + static_cast<size_t>(cloud.GetRoot().count);
  const size_t last = std::min(rootPieces, pieces.Size()) - 1;
  const std::string_view& rootEnd = pieces[last];
  PushBack(text.substr(0, static_cast<size_t>(rootEnd.data() + rootEnd.size() - text.data())));
  for (size_t i = last + 1; i < pieces.Size(); ++i) PushBack(pieces[i]);
}

void ComponentList::swap(PathVectorT& other) noexcept {
  std::swap(inPlace_, other.inPlace_);
  overflow_.swap(other.overflow_);
  std::swap(word_, other.word_);
}

std::string_view ComponentList::GetSpan() const {
  if (IsEmpty()) return {};
  const char* first = At(0).data();
  const char* last = Back().data() + Back().size();
  return std::string_view(first, static_cast<size_t>(last - first));
}

void ComponentList::PushBack(std::string_view view) {
  const size_t count = Size();
  SetSize(count + 1);
  if (count < kInPlace && overflow_.empty()) {
    inPlace_[count] = view;
    return;
  }
  if (overflow_.empty()) {
    overflow_.reserve(std::max(overflow_.capacity(), kFirstOverflow));
    overflow_.assign(std::begin(inPlace_), std::end(inPlace_));
  }
  overflow_.push_back(view);
}

void ComponentList::PopBack() {
  if (!overflow_.empty()) overflow_.pop_back();
  SetSize(Size() - 1);
}

void ComponentList::RemovePrefix(size_t count) {
  if (count == 0) return;
  if (overflow_.empty()) {
    std::copy(inPlace_ + count, inPlace_ + Size(), inPlace_);
  } else {
    overflow_.erase(overflow_.begin(), overflow_.begin() + static_cast<ptrdiff_t>(count));
  }
  SetSize(Size() - count);
}

void ComponentList::Clear() {
  overflow_.clear();
  SetSize(0);
}

void ComponentList::Rebase(const char* oldBase, const char* newBase) {
  if (oldBase == newBase) return;
  std::string_view* views = MutableViews();
  for (size_t i = 0; i < Size(); ++i) {
    const ptrdiff_t offset = views[i].data() - oldBase;
    views[i] = std::string_view(newBase + offset, views[i].size());
  }
}

bool ComponentList::Split(std::string_view text) {
  const char separator = GetSeparator();
  bool clean = true;
  while (!text.empty()) {
    const size_t next = text.find(separator);
    if (next == std::string_view::npos) {
      PushBack(text);
      return clean;
    }
    if (next > 0) {
      PushBack(text.substr(0, next));
    } else {
      clean = false;
    }
    if (next + 1 == text.size()) return false;
    text.remove_prefix(next + 1);
  }
  return clean;
}

std::string ComponentList::Join(size_t count, char separator) const {
  if (separator == 0) separator = GetSeparator();
  const size_t end = count == 0 ? Size() : std::min(count, Size());
  size_t length = end;
  for (size_t i = 0; i < end; ++i) length += At(i).size();
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < end; ++i) {
    if (i > 0 && (text.empty() || text.back() != separator)) text += separator;
    text += At(i);
  }
  return text;
}

std::string ComponentList::GetParentPath() const {
  return Size() <= 1 ? std::string() : Join(Size() - 1);
}

ComponentList ComponentList::GetParent() const {
  if (IsEmpty()) return PathVectorT(GetSeparator());
  return PathVectorT(*this, 0, Size() - 1);
}

bool ComponentList::operator==(const PathVectorT& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

bool ComponentList::operator<(const PathVectorT& other) const {
  return std::lexicographical_compare(begin(), end(), other.begin(), other.end());
}

ComponentList::CharIterator ComponentList::CharBegin() const {
  return CharIterator(this, 0, 0, IsEmpty() ? -1 : 0);
}

ComponentList::CharIterator ComponentList::CharEnd() const {
  if (IsEmpty()) return CharIterator(this, 0, 0, -1);
  ptrdiff_t position = static_cast<ptrdiff_t>(Size()) - 1;
  for (const std::string_view& view : *this) position += static_cast<ptrdiff_t>(view.size());
  return CharIterator(this, Size() - 1, Back().size(), position);
}

char ComponentList::CharIterator::operator*() const {
  if (list_ == nullptr || list_->IsEmpty()) return 0;
  const std::string_view& view = (*list_)[component_];
  if (offset_ < view.size()) return view[offset_];
  return component_ + 1 < list_->Size() ? list_->GetSeparator() : 0;
}

ComponentList::CharIterator& ComponentList::CharIterator::operator++() {
  ++position_;
  if (++offset_ > (*list_)[component_].size()) {
    ++component_;
    offset_ = 0;
  }
  return *this;
}

ComponentList::CharIterator ComponentList::CharIterator::operator++(int) {
  CharIterator before = *this;
  ++*this;
  return before;
}

ComponentList::CharIterator& ComponentList::CharIterator::operator--() {
  --position_;
  if (offset_ == 0) {
    --component_;
    offset_ = (*list_)[component_].size();
  } else {
    --offset_;
  }
  return *this;
}

ComponentList::CharIterator ComponentList::CharIterator::operator--(int) {
  CharIterator before = *this;
  --*this;
  return before;
}
