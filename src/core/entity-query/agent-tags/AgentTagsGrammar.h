#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/entity-query/AgentTags.h"
#include "core/entity-query/EntityQueryOperations.h"

// Reads a tag condition into an operation tree over the agent's tags:
//
//   condition       := binaryCondition | term
//   binaryCondition := term logicKeyword condition      ("and", "or")
//   term            := group | tagComparison | negation
//   group           := "(" condition ")"
//   negation        := notKeyword group | notKeyword blank+ term
//   tagComparison   := [0-9A-Z_]+ "=" pattern            (nothing between)
//   pattern         := ( "\" any | "(" pattern ")" | plain )*
//
// Alternatives are tried in order and the first that succeeds is final;
// whitespace is skipped before every element but inside a comparison and
// between a negation's keyword and its blanks. Keywords ignore case. AND and
// OR share one precedence and group to the right.
//
// Each rule's outcome at a position is kept for the reading, so that no part
// of the text is read twice whatever the nesting: the fall-back from
// binaryCondition to term, and from one negation form to the other, reuse
// what was read. Nesting deeper than kMaxDepth fails.
//
// Built for one reading on the thread that compiles a condition.
class AgentTagsGrammar {
 public:
  using Result = EntityQuery::ComparatorResult;
  using OperationPtr = EntityQuery::OperationPtr<AgentTags, Result>;

  static constexpr int kMaxDepth = 512;

  AgentTagsGrammar() = default;
  AgentTagsGrammar(const AgentTagsGrammar&) = delete;
  AgentTagsGrammar& operator=(const AgentTagsGrammar&) = delete;

  // Reads a condition from the start of text. The operation, or null when
  // nothing could be read; *stopped is where the reading ended (0 on
  // failure). Characters may be left after it.
  OperationPtr Parse(std::string_view text, size_t* stopped);

 private:
  // A rule's outcome: the operation (null: failed) and the position after it.
  using Outcome = std::pair<OperationPtr, size_t>;

  Outcome Condition(size_t at, int depth);
  Outcome Term(size_t at, int depth);
  Outcome Group(size_t at, int depth);
  Outcome Negation(size_t at, int depth);
  Outcome TagComparison(size_t at);
  // The end of the pattern read from at; at itself for an empty one.
  size_t Pattern(size_t at, int depth) const;
  // The end of one pattern piece, or at when there is none.
  size_t PatternPiece(size_t at, int depth) const;
  // The end of the key read at at (case folded), or at when none matches.
  size_t Keyword(size_t at, const char* const* keys, const char** value) const;
  size_t SkipWhitespace(size_t at) const;

  std::string_view text_;
  std::map<size_t, Outcome> conditions_;
  std::map<size_t, Outcome> terms_;
};
