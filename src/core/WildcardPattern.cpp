#include "core/WildcardPattern.h"

#include "util/Wildcard.h"

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kAnyFolders = "**";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// True when name occurs in path as a whole component: preceded by the start or
// a '/', followed by the end or a '/'.
bool ContainsComponent(std::string_view path, std::string_view name) {
  for (size_t at = path.find(name); at != std::string_view::npos; at = path.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

}  // namespace

PatternList::WildcardPattern::WildcardPattern(const std::string& text) : text_(text) {
  std::string_view working = Trim(text_);
  if (!working.empty() && working.front() == '!') {
    working.remove_prefix(1);
    negated_ = true;
  }
  while (!working.empty() && working.back() == '/') working.remove_suffix(1);
  const bool anchored = working.empty() || working.front() == '/';
  const size_t start = working.find_first_not_of('/');
  components_ = PathVector::FromString(
      start == std::string_view::npos ? std::string_view() : working.substr(start), '/');
  if (anchored || components_.Size() != 1) {
    nameOnly_ = false;
    return;
  }
  Classify(components_[0]);
}

void PatternList::WildcardPattern::Classify(std::string_view component) {
  const size_t length = component.size();
  const size_t star = component.find('*');
  const size_t mark = component.find('?');
  const bool hasStar = star != std::string_view::npos;
  const bool hasMark = mark != std::string_view::npos;
  if (!hasStar && !hasMark) {
    literal_ = true;
  } else if (length > 1 && ((star == length - 1 && !hasMark) || (mark == length - 1 && !hasStar))) {
    prefix_ = true;
    affix_ = component.substr(0, length - 1);
  } else if (length > 1 &&
             ((star == 0 && !hasMark && component.find('*', 1) == std::string_view::npos) ||
              (mark == 0 && !hasStar && component.find('?', 1) == std::string_view::npos))) {
    suffix_ = true;
    affix_ = component.substr(1);
  }
}

bool PatternList::WildcardPattern::IsEqual(const Pattern& other) const {
  const auto* wildcard = dynamic_cast<const WildcardPattern*>(&other);
  return wildcard != nullptr && text_ == wildcard->text_ && affix_ == wildcard->affix_ &&
         components_ == wildcard->components_ && nameOnly_ == wildcard->nameOnly_ &&
         literal_ == wildcard->literal_ && prefix_ == wildcard->prefix_ &&
         suffix_ == wildcard->suffix_ && negated_ == wildcard->negated_;
}

bool PatternList::WildcardPattern::PreMatchText(std::string_view path) const {
  if (!nameOnly_) return true;
  if (literal_) return ContainsComponent(path, components_[0]);
  if (prefix_ || suffix_) return path.find(affix_) != std::string_view::npos;
  return true;
}

template <typename Path>
bool PatternList::WildcardPattern::PreMatchComponentsOf(const Path& path) const {
  if (!nameOnly_ || (!literal_ && !prefix_ && !suffix_)) return true;
  for (size_t i = 0; i < path.Size(); ++i) {
    const std::string_view component = path[i];
    if (literal_ ? component == components_[0]
                 : (prefix_ ? StartsWith(component, affix_) : EndsWith(component, affix_))) {
      return true;
    }
  }
  return false;
}

bool PatternList::WildcardPattern::PreMatchPath(const PathVector& path) const {
  return PreMatchComponentsOf(path);
}

bool PatternList::WildcardPattern::PreMatchComponents(
    const PathVectorT<std::string_view>& path) const {
  return PreMatchComponentsOf(path);
}

bool PatternList::WildcardPattern::MatchText(std::string_view path) const {
  return MatchComponentsOf(SplitRelativePath(path));
}

bool PatternList::WildcardPattern::MatchPath(const PathVector& path) const {
  return MatchComponentsOf(path);
}

bool PatternList::WildcardPattern::MatchComponents(
    const PathVectorT<std::string_view>& path) const {
  return MatchComponentsOf(path);
}

template <typename Path>
bool PatternList::WildcardPattern::MatchComponentsOf(const Path& path) const {
  if (components_.IsEmpty()) return false;
  if (!nameOnly_) return MatchAnchored(path);
  const std::string_view name = components_[0];
  for (size_t i = 0; i < path.Size(); ++i) {
    if (WildcardMatch(name, path[i])) return true;
  }
  return false;
}

// The greedy walk: each path component either matches the pattern component
// at the cursor (which then moves on), is swallowed by a "**" just before the
// cursor, or fails the pattern. The walk never backtracks, and path
// components past the last pattern component are not examined, so a pattern
// also matches everything below the path it names. A failed component would
// keep its mark 0 for good, so the walk ends there.
template <typename Path>
bool PatternList::WildcardPattern::MatchAnchored(const Path& path) const {
  const size_t count = components_.Size();
  size_t i = 0;
  bool previousIsAnyFolders = false;
  for (size_t p = 0; p < path.Size() && i < count; ++p) {
    if (components_[i] == kAnyFolders) {
      previousIsAnyFolders = true;
      if (++i == count) break;
    }
    if (WildcardMatch(components_[i], path[p])) {
      previousIsAnyFolders = false;
      ++i;
    } else if (!previousIsAnyFolders) {
      return false;
    }
  }
  for (; i < count; ++i) {
    if (components_[i] != kAnyFolders) return false;
  }
  return true;
}
