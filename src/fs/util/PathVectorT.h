#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Paths as lists of components. PathVectorT<std::string_view> is the bare
// component list: views into bytes the caller keeps alive and unchanged for
// as long as the list is used (matching splits a path once and tests it
// against many patterns without copying it). PathVector
// (PathVectorT<std::string>, PathVector.h) owns its text. Values used by one
// thread at a time.
//
// Up to 16 views live in the list itself; the 17th moves them all into the
// overflow vector, where they stay until the list is empty again. Paths
// compare byte for byte, component by component: no case folding, no
// Unicode normalisation, no resolution of "." or "..".
template <typename Storage>
class PathVectorT;

template <>
class PathVectorT<std::string_view> {
 public:
  static constexpr size_t kInPlace = 16;
  // The overflow vector's first reservation.
  static constexpr size_t kFirstOverflow = 32;

  // The bytes of the components in order with the separator once between two
  // of them (also after a root component: "/", "a" read as "//a"). The end
  // stands one past the last byte and reads 0; an empty list's begin and end
  // both stand at position -1.
  class CharIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    CharIterator() = default;
    char operator*() const;
    CharIterator& operator++();
    CharIterator operator++(int);
    CharIterator& operator--();
    CharIterator operator--(int);
    bool operator==(const CharIterator& other) const {
      return position_ == other.position_ && component_ == other.component_;
    }
    difference_type operator-(const CharIterator& other) const {
      return position_ - other.position_;
    }
    difference_type GetPosition() const { return position_; }

   private:
    friend class PathVectorT<std::string_view>;
    CharIterator(const PathVectorT* list, size_t component, size_t offset, ptrdiff_t position)
        : list_(list), component_(component), offset_(offset), position_(position) {}

    const PathVectorT* list_ = nullptr;
    size_t component_ = 0;
    size_t offset_ = 0;
    ptrdiff_t position_ = -1;
  };

  // An empty list; a separator of 0 is kept as given (only parsing and the
  // constructor from strings turn it into "/").
  explicit PathVectorT(char separator = '/') : word_(Word(0, separator)) {}
  PathVectorT(const PathVectorT&) = default;
  PathVectorT& operator=(const PathVectorT&) = default;
  // Takes the overflow vector; the source is left empty.
  PathVectorT(PathVectorT&& other) noexcept;
  PathVectorT& operator=(PathVectorT&& other) noexcept;
  // The same views with another separator.
  PathVectorT(const PathVectorT& other, char separator);
  // Views first .. min(end, Size) - 1 of other.
  PathVectorT(const PathVectorT& other, size_t first, size_t end);
  // One view of each string (kept alive by the caller); 0 means "/".
  PathVectorT(const std::vector<std::string>& strings, char separator);

  // Views into text: a leading separator is the root component, empty pieces
  // are dropped; a cloud path has its cloud root as component 0.
  static PathVectorT FromString(std::string_view text, char separator);

  void swap(PathVectorT& other) noexcept;

  size_t Size() const { return word_ & kCountMask; }
  bool IsEmpty() const { return Size() == 0; }
  // index < Size().
  const std::string_view& At(size_t index) const { return Views()[index]; }
  const std::string_view& operator[](size_t index) const { return Views()[index]; }
  std::string GetString(size_t index) const { return std::string(At(index)); }
  // Size() >= 1.
  const std::string_view& Back() const { return At(Size() - 1); }
  void SetBack(std::string_view view) { MutableViews()[Size() - 1] = view; }
  const std::string_view* begin() const { return Views(); }
  const std::string_view* end() const { return Views() + Size(); }
  // A backward walk: from the last view to just before the first.
  std::reverse_iterator<const std::string_view*> rbegin() const {
    return std::reverse_iterator<const std::string_view*>(end());
  }
  std::reverse_iterator<const std::string_view*> rend() const {
    return std::reverse_iterator<const std::string_view*>(begin());
  }
  // From the first byte of component 0 to the end of the last component.
  std::string_view GetSpan() const;
  // Whether the list's views stay in the list itself.
  bool IsInPlace() const { return overflow_.empty(); }

  char GetSeparator() const { return static_cast<char>(word_ >> 24); }
  void SetSeparator(char separator) { word_ = Word(Size(), separator); }

  void PushBack(std::string_view view);
  // Size() >= 1.
  void PopBack();
  // Drops the first count views (count <= Size()).
  void RemovePrefix(size_t count);
  void RemoveFirst() { RemovePrefix(1); }
  // No views; the separator and the overflow capacity stay.
  void Clear();
  // Moves every view by newBase - oldBase (a text that was copied or moved).
  void Rebase(const char* oldBase, const char* newBase);

  // Appends the components of text; false when an empty piece (doubled,
  // leading or trailing separator) was dropped.
  bool Split(std::string_view text);
  // The first count components (all for 0) joined by separator (the list's
  // own for 0), no separator added after one that already ends with it: "/",
  // "a", "b" join to "/a/b", an empty component and "b" to "/b".
  std::string Join(size_t count = 0, char separator = 0) const;
  // "" for Size() <= 1, else Join of all but the last.
  std::string GetParentPath() const;
  PathVectorT GetParent() const;
  // Size 1, 1 or more, or 2, with a root component (the separator alone).
  bool IsRoot() const { return Size() == 1 && HasRoot(); }
  bool IsAbsolute() const { return Size() >= 1 && HasRoot(); }
  bool IsRootChild() const { return Size() == 2 && HasRoot(); }

  // Same count and the same bytes in each component; separators are not
  // compared.
  bool operator==(const PathVectorT& other) const;
  // Component by component, each as unsigned bytes, the shorter first: so
  // [a, b] < [a.b] although "/" is larger than ".".
  bool operator<(const PathVectorT& other) const;

  CharIterator CharBegin() const;
  CharIterator CharEnd() const;

 private:
  static constexpr uint32_t kCountMask = 0xFFFFFF;
  static uint32_t Word(size_t count, char separator) {
    return static_cast<uint32_t>(count & kCountMask) |
           (static_cast<uint32_t>(static_cast<unsigned char>(separator)) << 24);
  }
  const std::string_view* Views() const { return overflow_.empty() ? inPlace_ : overflow_.data(); }
  std::string_view* MutableViews() { return overflow_.empty() ? inPlace_ : overflow_.data(); }
  void SetSize(size_t count) { word_ = Word(count, GetSeparator()); }
  bool HasRoot() const { return At(0).size() == 1 && At(0)[0] == GetSeparator(); }
  void SplitCloudPath(std::string_view text);

  std::string_view inPlace_[kInPlace];
  std::vector<std::string_view> overflow_;
  // Bits 0-23 the count, 24-31 the separator.
  uint32_t word_;
};
