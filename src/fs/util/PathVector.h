#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fs/util/PathVectorT.h"

// A path that owns its text: PathVectorT<std::string>. Its components are
// views into that text, rebased whenever the text moves (copies, moves, a
// reallocation). Between two components stands one separator byte, except
// after a root component made by parsing: "/home/a" has the components "/",
// "home", "a", the root being the text's first byte. A parsed text holds no
// empty component and no trailing separator ("/a//b/" reads as "/a/b"); a
// cloud path keeps its text exactly as passed, with its cloud root as
// component 0. Components are compared byte for byte. A value used by one
// thread at a time; copies are independent.
template <>
class PathVectorT<std::string> {
 public:
  using ComponentList = PathVectorT<std::string_view>;
  using CharIterator = ComponentList::CharIterator;

  // The empty path; a separator of 0 means "/".
  explicit PathVectorT(char separator = '/');
  PathVectorT(const PathVectorT& other);
  PathVectorT(PathVectorT&& other) noexcept;
  PathVectorT& operator=(const PathVectorT& other);
  PathVectorT& operator=(PathVectorT&& other) noexcept;
  // A copy whose separators between components become separator.
  PathVectorT(const PathVectorT& other, char separator);
  // The strings appended in order (Append); 0 means "/".
  PathVectorT(const std::vector<std::string>& components, char separator);

  static PathVectorT FromString(std::string_view text, char separator);
  // Becomes FromString(text, separator) in place, keeping the storage it
  // has: a loop that reads many paths allocates only while they grow.
  void Assign(std::string_view text, char separator);
  // The components exactly as given, as the constructor from strings: no
  // component is split or dropped, so an empty name stays an empty component.
  static PathVectorT FromComponents(const std::vector<std::string_view>& components,
                                    char separator);

  void swap(PathVectorT& other) noexcept;

  size_t Size() const { return components_.Size(); }
  bool IsEmpty() const { return components_.IsEmpty(); }
  size_t GetLength() const { return text_.size(); }
  // index < Size().
  std::string_view operator[](size_t index) const { return components_[index]; }
  std::string_view Back() const { return components_.Back(); }
  const std::string_view* begin() const { return components_.begin(); }
  const std::string_view* end() const { return components_.end(); }
  // Views into this path's text: valid while the path lives unchanged.
  const ComponentList& GetComponents() const { return components_; }
  // The path's bytes: the components with their separators.
  const std::string& GetText() const { return text_; }

  bool IsRoot() const { return components_.IsRoot(); }
  bool IsAbsolute() const { return components_.IsAbsolute(); }
  bool IsRootChild() const { return components_.IsRootChild(); }

  // The mount path of the volume that holds the path. This platform names no
  // volume of a path: always empty, and callers take the path itself.
  std::string GetVolumePath() const { return std::string(); }

  char GetSeparator() const { return components_.GetSeparator(); }
  // Rewrites the separator byte between each two components; a parsed root
  // has none after it, and its own byte stays.
  void SetSeparator(char separator);

  // One separator and component at the end, also after a root: appending
  // "a" to "/" gives the text "//a".
  void Append(std::string_view component);
  // Drops the last component and the text after the new last one.
  void PopBack();
  // No text, no components; the separator stays.
  void Clear();
  // Drops the first count components (count <= Size()) and the text before
  // the next one.
  void RemovePrefix(size_t count);
  void RemoveFirst() { RemovePrefix(1); }
  // Replaces the last component's bytes; on an empty path it becomes the
  // only component.
  void SetLastComponent(std::string_view component);

  // The text itself when separator is the path's own, else Join with it.
  std::string ToString(char separator) const;
  // The first count components (all for 0) joined by separator (the path's
  // own for 0), as PathVectorT<std::string_view>::Join.
  std::string Join(size_t count = 0, char separator = 0) const {
    return components_.Join(count, separator);
  }
  // The text up to the end of component count - 1; the whole text for 0 and
  // Size(). count <= Size().
  std::string GetSubPath(size_t count) const;
  // The text up to the end of the last but one component; "" for Size() <= 1.
  std::string GetParentPath() const;
  // That text as a path of the first Size() - 1 components; empty (with the
  // same separator) for Size() <= 1.
  PathVectorT GetParent() const;

  // Same count and the same bytes in each component.
  bool operator==(const PathVectorT& other) const { return components_ == other.components_; }
  // Component by component: [a, b] < [a.b].
  bool operator<(const PathVectorT& other) const { return components_ < other.components_; }

  CharIterator CharBegin() const { return components_.CharBegin(); }
  CharIterator CharEnd() const { return components_.CharEnd(); }

  // True when this path has fewer components than path and each of them
  // equals path's component at the same place. A path without components is
  // an ancestor of every path that has one; no path is its own ancestor.
  bool IsAncestorOf(const PathVectorT& path) const;
  // The same test against path made absolute first (MakeAbsolutePathVector).
  bool IsAncestorOfAbsolute(const PathVectorT& path) const;

 private:
  // Parses text_ (not a cloud path) into components; false when an empty
  // piece was dropped.
  bool Parse();
  // Views follow the text after it may have moved from oldBase.
  void Rebased(const char* oldBase) { components_.Rebase(oldBase, text_.data()); }

  std::string text_;
  ComponentList components_;
};

using PathVector = PathVectorT<std::string>;

// The path of text made absolute and normal (ToAbsolutePath), parsed with
// separator (0 means "/").
PathVector MakeAbsolutePathVector(std::string_view text, char separator);
// The same for a path's own text and separator.
PathVector MakeAbsolutePathVector(const PathVector& path);
