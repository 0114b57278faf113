#include "core/RegexPattern.h"

namespace {

std::string BackslashPairsToSlashes(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      result += '/';
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

}  // namespace

PatternList::RegexPattern::RegexPattern(const std::string& expression, bool caseless)
    : regex_(expression.c_str(), caseless), components_(PathVector::FromString(expression, '/')) {}

std::unique_ptr<PatternList::RegexPattern> PatternList::RegexPattern::Create(
    const std::string& text, bool caseless) {
  if (text.empty()) return nullptr;
  std::unique_ptr<RegexPattern> pattern(new RegexPattern(BackslashPairsToSlashes(text), caseless));
  if (pattern->regex_.GetError().IsError()) return nullptr;
  return pattern;
}

bool PatternList::RegexPattern::IsEqual(const Pattern& other) const {
  const auto* regex = dynamic_cast<const RegexPattern*>(&other);
  return regex != nullptr && regex->GetText() == GetText();
}

bool PatternList::RegexPattern::MatchText(std::string_view path) const {
  return regex_.Match(path.data(), path.size());
}

bool PatternList::RegexPattern::MatchPath(const PathVector& path) const {
  return regex_.Match(path.GetText().data(), path.GetLength());
}

bool PatternList::RegexPattern::MatchComponents(const PathVectorT<std::string_view>& path) const {
  const std::string_view span = path.GetSpan();
  return regex_.Match(span.data(), span.size());
}
