/*
 * Matches entries against the path column of a files query. PreparePath brings the query's value
 * to the folder's separator and cuts the root, so that later tests deal with relative paths.
 * ComparePath walks the entry's component list through PathCharIterator, while MatchPath tries a
 * plain literal first and falls back to the regular expression engine on a path written into a
 * buffer. List and buffer are thread_local, so the same thread's next call overwrites them.
 */
#include "core/entity-query/files/FilesQueryPath.h"

#include <cctype>
#include <vector>

#include "core/entity-query/files/FilesQueryComparator.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

void StringReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (s.empty() || from.empty()) return;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t found = s.find(from, pos);
    if (found == std::string::npos) break;
    s.replace(found, from.size(), to);
    // Resuming after the inserted text keeps a replacement that contains from, such as "a" by
    // "aa", from being found again without end.
    pos = found + to.size();
  }
}

std::string NormalizeQueryPath(std::string path, char sep) {
  if (sep == '\\') {
    StringReplaceAll(path, "/", "\\");
  } else {
    StringReplaceAll(path, "\\", "/");
  }
  return path;
}

std::string NormalizeQueryPattern(std::string pattern, char sep) {
  if (sep == '\\') {
    // The literal holds two back slashes, the regular expression for one: docs/a becomes docs\\a,
    // which matches docs\a.
    StringReplaceAll(pattern, "/", "\\\\");
  } else {
    StringReplaceAll(pattern, "\\\\", "/");
  }
  return pattern;
}

// With root /data/share and separator /, the value /data/share/docs/a.txt becomes docs/a.txt; a
// relative value only has its separators changed. For LIKE the root is put through the pattern
// form too, because the prefix is compared byte for byte.
void PreparePath(const FilesQueryComparator& comparator, std::string_view operatorName,
                 BencEntity& value) {
  const FilesQueryContext& context = comparator.GetContext();
  const char sep = context.separator;
  std::string s(value.IsString() ? value.GetStringView() : std::string_view());
  const bool like = operatorName == "LIKE";
  s = like ? NormalizeQueryPattern(std::move(s), sep) : NormalizeQueryPath(std::move(s), sep);
  if (IsAbsolutePathSized(s.size(), s.c_str())) {
    std::string root = like ? NormalizeQueryPattern(context.rootPath, sep)
                            : NormalizeQueryPath(context.rootPath, sep);
    // The separator after the root, as the value writes it.
    const std::string after = like && sep == '\\' ? std::string("\\\\") : std::string(1, sep);
    // Trailing separators go, so that /data/share/ and /data/share cut alike; the size test stops
    // before the root becomes empty.
    while (root.size() > after.size() && root.compare(root.size() - after.size(), after.size(),
                                                      after) == 0) {
      root.resize(root.size() - after.size());
    }
    // Only whole components of the root are cut: a value that merely starts
    // with the root's bytes ("/data/sharex" under "/data/share") names
    // something outside the folder and stays as it is.
    if (!root.empty() && s.compare(0, root.size(), root) == 0) {
      if (s.size() == root.size()) {
        s.clear();
      } else if (s.compare(root.size(), after.size(), after) == 0) {
        s.erase(0, root.size() + after.size());
      }
    }
  }
  value.SetString(s.c_str(), s.size());
}

const PathVectorT<std::string_view>& RelativeComponents(const SyncFileEntry& entry,
                                                        char separator) {
  // Reused call after call: a query reads the path of every entry it tests.
  thread_local std::vector<const SyncFileEntry*> chain;
  thread_local PathVectorT<std::string_view> components;
  chain.clear();
  components.Clear();
  components.SetSeparator(separator);
  // Outside a tree there is no root to end the walk up, so the name stands for the whole path.
  if (!entry.IsInTree()) {
    components.PushBack(entry.GetNameView());
    return components;
  }
  // Collected from the entry up to the root's child, then added in reverse; the root's own name is
  // left out.
  for (const SyncFileEntry* at = &entry; !at->IsTreeRoot(); at = at->GetParentRaw()) {
    chain.push_back(at);
  }
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) components.PushBack((*at)->GetNameView());
  return components;
}

PathCharIterator PathCharIterator::Begin(const PathVectorT<std::string_view>& list) {
  PathCharIterator at;
  at.list_ = &list;
  return at;
}

PathCharIterator PathCharIterator::End(const PathVectorT<std::string_view>& list) {
  PathCharIterator at;
  at.list_ = &list;
  if (list.IsEmpty()) return at;
  at.component_ = list.Size() - 1;
  at.offset_ = list.Back().size();
  at.position_ = static_cast<ptrdiff_t>(list.Size()) - 1;
  for (const std::string_view& view : list) at.position_ += static_cast<ptrdiff_t>(view.size());
  return at;
}

PathCharIterator& PathCharIterator::operator++() {
  ++position_;
  // An offset equal to the size is still a valid place, the separator's, so only a step beyond it
  // enters the next component. The iterator must not already be at End.
  if (++offset_ > (*list_)[component_].size()) {
    ++component_;
    offset_ = 0;
  }
  return *this;
}

PathCharIterator& PathCharIterator::operator--() {
  --position_;
  if (offset_ == 0) {
    --component_;
    offset_ = (*list_)[component_].size();
  } else {
    --offset_;
  }
  return *this;
}

// Moves by whole components, not characters. In docs/a.txt, 7 from the start: docs and its
// separator use 5, and the remaining 2 become offset 2 in a.txt. Going back 4 from there, 3 lead
// to the separator after docs and the last 1 gives offset 3. The target must lie between Begin and
// End.
PathCharIterator& PathCharIterator::operator+=(difference_type n) {
  position_ += n;
  while (n > 0) {
    // Characters up to and including the separator position of this one.
    const auto left = static_cast<difference_type>((*list_)[component_].size() - offset_);
    // The last component takes whatever is left, so component_ never passes the list's end.
    if (n <= left || component_ + 1 >= list_->Size()) {
      offset_ += static_cast<size_t>(n);
      return *this;
    }
    n -= left + 1;
    ++component_;
    offset_ = 0;
  }
  while (n < 0) {
    if (-n <= static_cast<difference_type>(offset_)) {
      offset_ -= static_cast<size_t>(-n);
      return *this;
    }
    n += static_cast<difference_type>(offset_) + 1;
    --component_;
    offset_ = (*list_)[component_].size();
  }
  return *this;
}

namespace {

// Bytes are widened as unsigned: tolower is undefined for negative values other than EOF, and
// without folding, bytes from 0x80 up order after ASCII.
int ComparePathChars(char a, char b, bool foldCase) {
  if (foldCase) {
    const int x = std::tolower(static_cast<unsigned char>(a));
    const int y = std::tolower(static_cast<unsigned char>(b));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const auto x = static_cast<unsigned char>(a);
  const auto y = static_cast<unsigned char>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

FilesQueryComparatorResult ComparePath(
    const FilesQueryComparator& comparator, const SyncFileEntry& entry, const BencEntity& value,
    const EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>& operation) {
  const std::string_view q = value.IsString() ? value.GetStringView() : std::string_view();
  const PathVectorT<std::string_view>& path =
      RelativeComponents(entry, comparator.GetContext().separator);
  PathCharIterator at = PathCharIterator::Begin(path);
  const PathCharIterator end = PathCharIterator::End(path);
  size_t i = 0;
  int c = 0;
  for (;;) {
    // The side that ends first is the lesser: docs against docs/a gives -1, docs/a against docs
    // gives 1, and ending together gives 0.
    if (at == end) {
      c = i == q.size() ? 0 : -1;
      break;
    }
    if (i == q.size()) {
      c = 1;
      break;
    }
    c = ComparePathChars(*at, q[i], comparator.FoldsCase());
    if (c != 0) break;
    ++at;
    ++i;
  }
  return FilesQueryComparatorResult(operation.Check(c));
}

namespace {

template <typename Iterator>
bool SearchPath(const FilesQueryComparator& comparator, Iterator begin, Iterator end,
                const boost::regex& regex) {
  if (regex.status() != 0 || regex.empty()) return false;
  // Kept from one call to the next: made per call, the record of sub-matches
  // costs an allocation for every entry a query tests.
  thread_local boost::match_results<Iterator> found;
  try {
    // The caller needs only yes or no, so any match will do and no groups are recorded.
    return boost::regex_search(begin, end, found, regex,
                               boost::match_single_line | boost::match_any | boost::match_nosubs);
  } catch (const std::exception& error) {
    comparator.OnSearchError(error.what());
    return false;
  }
}

}  // namespace

bool tregex_search(const FilesQueryComparator& comparator, PathCharIterator begin,
                   PathCharIterator end, const boost::regex& regex) {
  return SearchPath(comparator, begin, end, regex);
}

bool tregex_search(const FilesQueryComparator& comparator, std::string_view text,
                   const boost::regex& regex) {
  return SearchPath(comparator, text.data(), text.data() + text.size(), regex);
}

// Tries the cheapest test first: the name alone, then the literal on the full path, then the
// engine. For the end-anchored literal .txt on docs/a.txt, only a.txt is looked at.
FilesQueryComparatorResult MatchPath(const FilesQueryComparator& comparator,
                                     const SyncFileEntry& entry, const boost::regex& regex,
                                     const EntityQuery::LikeLiteral& literal) {
  // A path ends as its entry's name does: when the name is at least as long
  // as a "$"-anchored literal without the separator, the name decides.
  if (literal.plain && literal.anchor == EntityQuery::LikeLiteral::Anchor::kEnd) {
    const std::string_view name = entry.GetNameView();
    // A literal that is longer than the name or holds a separator would reach into the parent's
    // part, so it goes on to the full path.
    if (literal.text.size() <= name.size() &&
        literal.text.find(comparator.GetContext().separator) == std::string::npos &&
        !EntityQuery::LikeLiteralNeedsEngine(literal, name)) {
      return FilesQueryComparatorResult(EntityQuery::MatchLikeLiteral(literal, name));
    }
  }
  // The engine walks plain characters several times faster than the
  // component iterator's. The text is written from its end in a buffer the
  // calling thread reuses, two walks up the parents and no list between, so
  // a query over a large tree allocates nothing per entry.
  thread_local std::string text;
  if (!entry.IsInTree()) {
    text.assign(entry.GetNameView());
  } else {
    size_t length = 0;
    for (const SyncFileEntry* at = &entry; !at->IsTreeRoot(); at = at->GetParentRaw()) {
      // Each ancestor below the root adds its name and one separator: docs/a.txt is 5, then 4 + 1.
      length += at->GetNameView().size() + (at == &entry ? 0 : 1);
    }
    text.resize(length);
    const char separator = comparator.GetContext().separator;
    size_t end = length;
    // Filled from right to left: a.txt goes to index 5, the separator to 4, docs to 0. Both walks
    // must see the same names and parents, or end would not arrive at 0.
    for (const SyncFileEntry* at = &entry; !at->IsTreeRoot(); at = at->GetParentRaw()) {
      const std::string_view name = at->GetNameView();
      if (at != &entry) text[--end] = separator;
      end -= name.size();
      name.copy(text.data() + end, name.size());
    }
  }
  if (!EntityQuery::LikeLiteralNeedsEngine(literal, text))
    return FilesQueryComparatorResult(EntityQuery::MatchLikeLiteral(literal, text));
  return FilesQueryComparatorResult(tregex_search(comparator, text, regex));
}
