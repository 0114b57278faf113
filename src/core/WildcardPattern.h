#pragma once

#include <string>
#include <string_view>

#include "core/PatternListPattern.h"

// A '/'-separated path pattern: '*' and '?' inside components (WildcardMatch),
// "**" for any number of folders, a leading '!' for negation, a leading '/'
// to anchor at the folder root. A single component without a leading '/' is
// tested against every component of a path on its own (name only); anything
// else is anchored and walked greedily from the root, without backtracking,
// so "**/x/y" does not match "a/x/b/x/y". Construction never fails: a text
// without components matches nothing.
class PatternList::WildcardPattern : public PatternList::Pattern {
 public:
  explicit WildcardPattern(const std::string& text);

  bool IsEqual(const Pattern& other) const override;
  bool PreMatchText(std::string_view path) const override;
  bool PreMatchPath(const PathVector& path) const override;
  bool PreMatchComponents(const PathVectorT<std::string_view>& path) const override;
  bool MatchText(std::string_view path) const override;
  bool MatchPath(const PathVector& path) const override;
  bool MatchComponents(const PathVectorT<std::string_view>& path) const override;
  bool IsNameOnly() const override { return nameOnly_; }
  bool IsNegated() const override { return negated_; }
  const std::string& GetText() const override { return text_; }
  const PathVector& GetComponents() const override { return components_; }

  bool IsLiteral() const { return literal_; }
  bool IsPrefix() const { return prefix_; }
  bool IsSuffix() const { return suffix_; }
  const std::string& GetAffixText() const { return affix_; }

 private:
  void Classify(std::string_view component);
  template <typename Path>
  bool PreMatchComponentsOf(const Path& path) const;
  template <typename Path>
  bool MatchComponentsOf(const Path& path) const;
  template <typename Path>
  bool MatchAnchored(const Path& path) const;

  std::string text_;
  std::string affix_;
  PathVector components_;
  bool nameOnly_ = true;
  bool literal_ = false;
  bool prefix_ = false;
  bool suffix_ = false;
  bool negated_ = false;
};
