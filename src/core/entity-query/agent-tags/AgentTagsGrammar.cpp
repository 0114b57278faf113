/*
 * Parses a tag condition by recursive descent, passing positions in text_ from rule to rule.
 * Condition reads a Term and perhaps a logic keyword with another Condition; Term tries a group, a
 * comparison and a negation, which lead back to Condition and Term at a greater depth. A failed
 * rule returns a null operation with the position it was given, so its caller can try the next
 * form from there. The kept outcomes are keyed by position alone and hold for one text, which is
 * why Parse empties both maps first.
 */
#include "core/entity-query/agent-tags/AgentTagsGrammar.h"

#include <cctype>
#include <memory>

#include "core/entity-query/agent-tags/AgentTagValueOperation.h"

namespace {

using Unary = EntityQuery::UnaryOperation<AgentTags, EntityQuery::ComparatorResult>;
using Multinary = EntityQuery::MultinaryOperation<AgentTags, EntityQuery::ComparatorResult>;

// Keys in lower case, each with the operator it stands for.
const char* const kNotKeywords[] = {"not", "NOT", nullptr};
// Pairs of key and operator closed by a null; Keyword steps by two and stops at that null.
const char* const kLogicKeywords[] = {"and", "AND", "or", "OR", nullptr};

bool IsWhitespace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsTagNameChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || byte == '_';
}
bool IsPlainPatternChar(char c) {
  return !IsWhitespace(c) && c != '(' && c != ')' && c != '\\';
}

}  // namespace

AgentTagsGrammar::OperationPtr AgentTagsGrammar::Parse(std::string_view text, size_t* stopped) {
  text_ = text;
  conditions_.clear();
  terms_.clear();
  const Outcome outcome = Condition(0, 0);
  *stopped = outcome.first ? outcome.second : 0;
  return outcome.first;
}

AgentTagsGrammar::Outcome AgentTagsGrammar::Condition(size_t at, int depth) {
  const auto known = conditions_.find(at);
  if (known != conditions_.end()) return known->second;
  Outcome outcome{nullptr, at};
  if (depth <= kMaxDepth) {
    outcome = Term(at, depth);
    if (outcome.first) {
      const char* logic = nullptr;
      const size_t keyword = SkipWhitespace(outcome.second);
      const size_t afterKeyword = Keyword(keyword, kLogicKeywords, &logic);
      if (afterKeyword != keyword) {
        // The right side is a whole condition, so "A=1 or B=2 and C=3" becomes A=1 or (B=2 and
        // C=3).
        Outcome rest = Condition(afterKeyword, depth + 1);
        // When the right side fails, the left term stands alone and ends before the keyword: "A=1
        // and" gives A=1 with position 3, and the caller sees the rest as unread.
        if (rest.first) {
          outcome = {std::make_shared<Multinary>(logic, outcome.first, std::move(rest.first),
                                                 BencEntity(BENC_DICT)),
                     rest.second};
        }
      }
    }
  }
  conditions_.emplace(at, outcome);
  return outcome;
}

AgentTagsGrammar::Outcome AgentTagsGrammar::Term(size_t at, int depth) {
  const auto known = terms_.find(at);
  if (known != terms_.end()) return known->second;
  Outcome outcome = Group(at, depth);
  // Tried before a negation, so "NOT=1" compares a tag called NOT.
  if (!outcome.first) outcome = TagComparison(at);
  if (!outcome.first) outcome = Negation(at, depth);
  terms_.emplace(at, outcome);
  return outcome;
}

AgentTagsGrammar::Outcome AgentTagsGrammar::Group(size_t at, int depth) {
  const size_t open = SkipWhitespace(at);
  if (open >= text_.size() || text_[open] != '(') return {nullptr, at};
  Outcome inner = Condition(open + 1, depth + 1);
  if (!inner.first) return {nullptr, at};
  const size_t close = SkipWhitespace(inner.second);
  if (close >= text_.size() || text_[close] != ')') return {nullptr, at};
  return {std::move(inner.first), close + 1};
}

AgentTagsGrammar::Outcome AgentTagsGrammar::Negation(size_t at, int depth) {
  const char* name = nullptr;
  const size_t keyword = SkipWhitespace(at);
  const size_t afterKeyword = Keyword(keyword, kNotKeywords, &name);
  if (afterKeyword == keyword) return {nullptr, at};
  // A group may follow the keyword directly, as in "not(A=1)"; any other term needs at least one
  // space or tab, as in "not A=1".
  Outcome operand = Group(afterKeyword, depth + 1);
  if (!operand.first) {
    size_t blanks = afterKeyword;
    while (blanks < text_.size() && IsBlank(text_[blanks])) ++blanks;
    // Term does not check the depth itself, and a chain such as "not not not A=1" goes from
    // Negation to Term without entering a deeper Condition first, so the limit is enforced here.
    if (blanks == afterKeyword || depth + 1 > kMaxDepth) return {nullptr, at};
    operand = Term(blanks, depth + 1);
    if (!operand.first) return {nullptr, at};
  }
  return {std::make_shared<Unary>(name, std::move(operand.first), BencEntity(BENC_DICT)),
          operand.second};
}

AgentTagsGrammar::Outcome AgentTagsGrammar::TagComparison(size_t at) {
  const size_t start = SkipWhitespace(at);
  size_t equals = start;
  while (equals < text_.size() && IsTagNameChar(text_[equals])) ++equals;
  if (equals == start || equals >= text_.size() || text_[equals] != '=') return {nullptr, at};
  // For " OS=win*" start is 1, equals is 3 and end is 8, which gives the name "OS" and the pattern
  // "win*". An empty pattern or one that does not compile still yields an operation; its IsValid
  // tells.
  const size_t end = Pattern(equals + 1, 0);
  return {std::make_shared<AgentTagValueOperation>(
              std::string(text_.substr(start, equals - start)),
              std::string(text_.substr(equals + 1, end - equals - 1))),
          end};
}

size_t AgentTagsGrammar::Pattern(size_t at, int depth) const {
  for (;;) {
    const size_t next = PatternPiece(at, depth);
    // A piece that does not advance ends the pattern; without this test the loop would not end.
    if (next == at) return at;
    at = next;
  }
}

size_t AgentTagsGrammar::PatternPiece(size_t at, int depth) const {
  if (at >= text_.size()) return at;
  const char c = text_[at];
  // The backslash takes any next character with it, even a space or a parenthesis, and both stay
  // in the pattern. A backslash at the very end is left unread.
  if (c == '\\') return at + 1 < text_.size() ? at + 2 : at;
  if (c == '(') {
    if (depth >= kMaxDepth) return at;
    const size_t close = Pattern(at + 1, depth + 1);
    // In "A=(x|y)" the inner pattern stops at 6, on the closing parenthesis, and the piece ends at
    // 7. Without a closing one the whole piece is left unread. A ")" with no opening one in the
    // pattern ends it, which leaves it for Group in "(A=1)".
    return close < text_.size() && text_[close] == ')' ? close + 1 : at;
  }
  return IsPlainPatternChar(c) ? at + 1 : at;
}

size_t AgentTagsGrammar::Keyword(size_t at, const char* const* keys, const char** value) const {
  size_t longest = at;
  for (; *keys != nullptr; keys += 2) {
    const std::string_view key(keys[0]);
    // The subtraction is unsigned, so at must not lie past the end of the text; at the end it
    // gives 0 and no key fits.
    if (text_.size() - at < key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text_[at + i])) == key[i];
    }
    // The longest match wins whatever the table's order, and *value is left untouched when nothing
    // matches.
    if (same && at + key.size() > longest) {
      longest = at + key.size();
      *value = keys[1];
    }
  }
  return longest;
}

size_t AgentTagsGrammar::SkipWhitespace(size_t at) const {
  while (at < text_.size() && IsWhitespace(text_[at])) ++at;
  return at;
}
