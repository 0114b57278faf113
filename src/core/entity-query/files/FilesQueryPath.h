#pragma once

#include <boost/regex.hpp>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "fs/util/PathVectorT.h"

class FilesQueryComparator;
class SyncFileEntry;

// The "path" column of a files query: values brought to the folder's form
// once, when the query is built, then compared with or searched in an
// entry's path below the folder root without building the path as a string.

// The preparer: separators turned into the folder's, the folder's root cut
// from an absolute value. A value that is not a string becomes "".
void PreparePath(const FilesQueryComparator& comparator, std::string_view operatorName,
                 BencEntity& value);
// Three-way comparison of the entry's relative path with the prepared value,
// byte by byte, or through tolower under the process locale when the
// comparator folds case.
FilesQueryComparatorResult ComparePath(
    const FilesQueryComparator& comparator, const SyncFileEntry& entry, const BencEntity& value,
    const EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>& operation);
// A search for regex anywhere in the entry's relative path ("^" and "$" at
// its two ends only); a plain literal (the pattern's own, see
// EntityQuery::AnalyzeLikePattern) is tested without the engine, a
// "$"-anchored one on the entry's name alone where that decides.
FilesQueryComparatorResult MatchPath(const FilesQueryComparator& comparator,
                                     const SyncFileEntry& entry, const boost::regex& regex,
                                     const EntityQuery::LikeLiteral& literal);

// The characters of a component list as the list's own iterator gives them
// (components with the separator once between two), with random access: the
// regular expression engine bounds its work by the text's length only for
// such iterators, so that a pattern that backtracks without end fails fast
// instead of running to the engine's fixed limit on every entry.
class PathCharIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  PathCharIterator() = default;
  static PathCharIterator Begin(const PathVectorT<std::string_view>& list);
  static PathCharIterator End(const PathVectorT<std::string_view>& list);

  char operator*() const {
    const std::string_view& view = (*list_)[component_];
    return offset_ < view.size() ? view[offset_] : list_->GetSeparator();
  }
  char operator[](difference_type n) const { return *(*this + n); }
  PathCharIterator& operator++();
  PathCharIterator& operator--();
  PathCharIterator operator++(int) {
    PathCharIterator before = *this;
    ++*this;
    return before;
  }
  PathCharIterator operator--(int) {
    PathCharIterator before = *this;
    --*this;
    return before;
  }
  PathCharIterator& operator+=(difference_type n);
  PathCharIterator& operator-=(difference_type n) { return *this += -n; }
  friend PathCharIterator operator+(PathCharIterator at, difference_type n) { return at += n; }
  friend PathCharIterator operator+(difference_type n, PathCharIterator at) { return at += n; }
  friend PathCharIterator operator-(PathCharIterator at, difference_type n) { return at -= n; }
  difference_type operator-(const PathCharIterator& other) const {
    return position_ - other.position_;
  }
  bool operator==(const PathCharIterator& other) const { return position_ == other.position_; }
  bool operator!=(const PathCharIterator& other) const { return position_ != other.position_; }
  bool operator<(const PathCharIterator& other) const { return position_ < other.position_; }
  bool operator>(const PathCharIterator& other) const { return position_ > other.position_; }
  bool operator<=(const PathCharIterator& other) const { return position_ <= other.position_; }
  bool operator>=(const PathCharIterator& other) const { return position_ >= other.position_; }

 private:
  const PathVectorT<std::string_view>* list_ = nullptr;
  size_t component_ = 0;
  // In [0, size of the component]; at the size: the separator after it (or,
  // in the last component, the end).
  size_t offset_ = 0;
  ptrdiff_t position_ = 0;
};

// The search itself: false for a failed expression, and false, counted on
// the comparator (which logs the first few), when the engine throws.
bool tregex_search(const FilesQueryComparator& comparator, PathCharIterator begin,
                   PathCharIterator end, const boost::regex& regex);
// The same over a plain text.
bool tregex_search(const FilesQueryComparator& comparator, std::string_view text,
                   const boost::regex& regex);

// The entry's components below the folder root with separator between them,
// in a list of the calling thread that the next call reuses.
const PathVectorT<std::string_view>& RelativeComponents(const SyncFileEntry& entry,
                                                        char separator);

// A path with every separator turned into sep ('\\' or, for anything else,
// '/').
std::string NormalizeQueryPath(std::string path, char sep);
// The same for a regular expression: with '\\', "/" becomes an escaped back
// slash; otherwise an escaped back slash becomes "/" and a single one, an
// escape, stays.
std::string NormalizeQueryPattern(std::string pattern, char sep);
// Every occurrence of from in s replaced by to, left to right; replaced text
// is not searched again. An empty from changes nothing.
void StringReplaceAll(std::string& s, std::string_view from, std::string_view to);
