/*
 * Builds the LIKE comparison for one tag by handing the base class a new comparator, the tag's
 * name and the pattern, wrapped as a string entity.
 */
#include "core/entity-query/agent-tags/AgentTagValueOperation.h"

#include <memory>

#include "core/entity-query/agent-tags/AgentTagComparator.h"

namespace {

BencEntity PatternValue(const std::string& pattern) {
  BencEntity value;
  value.SetString(pattern.data(), pattern.size());
  return value;
}

}  // namespace

AgentTagValueOperation::AgentTagValueOperation(std::string tagName, const std::string& pattern)
    : CompareOperation("LIKE", std::make_shared<AgentTagComparator>(), std::move(tagName),
                       PatternValue(pattern), BencEntity(BENC_DICT)) {}
