#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/CompiledRegex.h"
#include "core/PatternListPattern.h"

// A regular expression over the path, unanchored unless the expression
// anchors itself. Never name only, never negated; its quick tests always pass.
// The subject is the path text as passed, a PathVector's buffer, or the bytes
// from the first to the last component of a component list.
class PatternList::RegexPattern : public PatternList::Pattern {
 public:
  // Null when the text is empty or the expression does not compile. Each pair
  // of backslashes becomes one '/' first, so that a path written with Windows
  // separators matches ours.
  static std::unique_ptr<RegexPattern> Create(const std::string& text, bool caseless);

  bool IsEqual(const Pattern& other) const override;
  bool PreMatchText(std::string_view) const override { return true; }
  bool PreMatchPath(const PathVector&) const override { return true; }
  bool PreMatchComponents(const PathVectorT<std::string_view>&) const override { return true; }
  bool MatchText(std::string_view path) const override;
  bool MatchPath(const PathVector& path) const override;
  bool MatchComponents(const PathVectorT<std::string_view>& path) const override;
  bool IsNameOnly() const override { return false; }
  bool IsNegated() const override { return false; }
  const std::string& GetText() const override { return regex_.GetText(); }
  const PathVector& GetComponents() const override { return components_; }

 private:
  RegexPattern(const std::string& expression, bool caseless);

  CompiledRegex regex_;
  PathVector components_;
};
