#pragma once

#include <string>

#include "core/entity-query/AgentTags.h"
#include "core/entity-query/EntityQueryOperations.h"

// One comparison of a tag condition, NAME=PATTERN: LIKE over the tag's value
// with a comparator of its own. Invalid when the pattern does not compile.
class AgentTagValueOperation
    : public EntityQuery::CompareOperation<AgentTags, EntityQuery::ComparatorResult> {
 public:
  AgentTagValueOperation(std::string tagName, const std::string& pattern);
};
