#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// A path as its list of components alone, each a view into a text that the
// caller keeps alive and unchanged for as long as the list is used: matching
// splits a path once and tests it against many patterns without copying it.
// A value used by one thread at a time.
//
// Split rules as for PathVector: a leading separator becomes a root component
// (the separator itself), empty components are dropped, a trailing separator
// ends the split. All components lie in the one text, in order.
class PathVectorT {
 public:
  PathVectorT() = default;

  static PathVectorT FromString(std::string_view text, char separator);

  size_t Size() const { return components_.size(); }
  bool IsEmpty() const { return components_.empty(); }
  // index < Size().
  std::string_view operator[](size_t index) const { return components_[index]; }
  // The bytes of the text from the start of the first component to the end of
  // the last one; empty without components.
  std::string_view Span() const;

 private:
  std::vector<std::string_view> components_;
};
