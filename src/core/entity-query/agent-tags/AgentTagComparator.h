#pragma once

#include "core/entity-query/AgentTags.h"
#include "core/entity-query/EntityQueryOperations.h"

// How a tag comparison reads the agent's tags: the tag named by the column,
// its whole value matched against the pattern, ignoring case. A tag the
// agent does not have never matches. No state.
class AgentTagComparator
    : public EntityQuery::Comparator<AgentTags, EntityQuery::ComparatorResult> {
 public:
  using Result = EntityQuery::ComparatorResult;
  using Operation = EntityQuery::CompareOperation<AgentTags, Result>;

  // Tags are only matched by pattern: no tree over tags compares. Answers no
  // match after a reported assertion.
  Result Compare(const AgentTags& tags, std::string_view column, const BencEntity& value,
                 const Operation& operation) override;
  // A full match of the value; an exception of the matcher (its complexity
  // limit, for one) is logged and counts as no match.
  Result Like(const AgentTags& tags, std::string_view column, const boost::regex& regex,
              const Operation& operation) override;
  // Byte-exact containment; an empty text is in any existing tag's value.
  Result Substring(const AgentTags& tags, std::string_view column, const BencEntity& value,
                   const Operation& operation) override;
  bool IsValidValue(std::string_view column, const BencEntity& value) override;
};
