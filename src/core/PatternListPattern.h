#pragma once

#include <string>
#include <string_view>

#include "core/PatternList.h"
#include "fs/util/PathVector.h"
#include "fs/util/PathVectorT.h"
#include "util/IPrioritized.h"

// One compiled line of a pattern list. Immutable after construction but for
// its priority, which the list sets on the core thread before any reader sees
// the pattern; then used by many threads at once under the list's read lock.
//
// Each test exists once per path form: text (one leading '/' allowed), a
// PathVector and a component list. A quick test (PreMatch*) is false only
// when the full test (Match*) cannot accept the path.
class PatternList::Pattern : public IPrioritized {
 public:
  virtual ~Pattern() = default;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  virtual bool IsEqual(const Pattern& other) const = 0;
  virtual bool PreMatchText(std::string_view path) const = 0;
  virtual bool PreMatchPath(const PathVector& path) const = 0;
  virtual bool PreMatchComponents(const PathVectorT<std::string_view>& path) const = 0;
  virtual bool MatchText(std::string_view path) const = 0;
  virtual bool MatchPath(const PathVector& path) const = 0;
  virtual bool MatchComponents(const PathVectorT<std::string_view>& path) const = 0;
  virtual bool IsNameOnly() const = 0;
  virtual bool IsNegated() const = 0;
  virtual const std::string& GetText() const = 0;
  virtual const PathVector& GetComponents() const = 0;

 protected:
  Pattern() = default;
};

// The components of a path text relative to a folder root: leading '/'s
// ignored, empty components dropped. Views into path.
inline PathVectorT<std::string_view> SplitRelativePath(std::string_view path) {
  const size_t start = path.find_first_not_of('/');
  return PathVectorT<std::string_view>::FromString(
      start == std::string_view::npos ? std::string_view() : path.substr(start), '/');
}
