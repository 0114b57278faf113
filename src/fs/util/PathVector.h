#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A path split into components at its separator byte. It owns the path's text;
// each component is a span of that text. Paths are compared byte for byte:
// no case folding, no Unicode normalisation, no resolution of "." or "..".
// A value: used by one thread at a time, copies are independent.
//
// The text of a parsed path holds no empty component: doubled and trailing
// separators are dropped, so "/a//b/" reads as "/a/b". A text that begins with
// the separator has the separator itself as component 0 (the root), and the
// next component follows it directly: "/home/a" has the components "/",
// "home", "a". A cloud path keeps its text exactly as passed.
class PathVector {
 public:
  // The empty path; a separator of 0 means "/".
  explicit PathVector(char separator = '/');

  static PathVector FromString(std::string_view text, char separator);
  // The components exactly as given, joined by separator (0 means "/"); no
  // component is split or dropped, so an empty name stays an empty component.
  static PathVector FromComponents(const std::vector<std::string_view>& components, char separator);

  // Adds component at the end.
  void Append(std::string_view component);
  // Replaces the last component; on an empty path it becomes the only one.
  void ReplaceLast(std::string_view component);

  size_t Size() const { return components_.size(); }
  bool IsEmpty() const { return components_.empty(); }
  // index < Size().
  std::string_view operator[](size_t index) const {
    return std::string_view(text_).substr(components_[index].offset, components_[index].length);
  }
  char GetSeparator() const { return separator_; }
  size_t GetLength() const { return text_.size(); }
  // The path's character buffer: the components with their separators.
  const std::string& GetText() const { return text_; }

  // The first count components (all for 0) joined by separator (the path's
  // own for 0): one separator between two components, none after a component
  // that already ends with it, so "/", "a", "b" join to "/a/b".
  std::string Join(size_t count = 0, char separator = 0) const;
  // The text itself when separator is the path's own, else Join with it.
  std::string ToString(char separator) const;

  // Same number of components, each with the same bytes; separators and texts
  // are not compared.
  bool operator==(const PathVector& other) const;

  // True when this path has fewer components than path and each of them
  // equals path's component at the same place. A path without components is
  // an ancestor of every path that has one; no path is its own ancestor.
  bool IsAncestorOf(const PathVector& path) const;
  // The same test against path made absolute first (MakeAbsolutePathVector).
  bool IsAncestorOfAbsolute(const PathVector& path) const;

 private:
  struct Span {
    size_t offset;
    size_t length;
  };

  // Parses text_ into components; false when an empty piece was dropped.
  bool Parse();
  void SplitCloudPath();

  std::string text_;
  std::vector<Span> components_;
  char separator_;
};

// The path of text made absolute and normal (ToAbsolutePath), parsed with
// separator (0 means "/").
PathVector MakeAbsolutePathVector(std::string_view text, char separator);
// The same for a path's own text and separator.
PathVector MakeAbsolutePathVector(const PathVector& path);
