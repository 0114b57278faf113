/*
 * Looks up the tag named by the column and tests its value against a pattern or a piece of text.
 * Find's result with an empty name stands for a tag the agent lacks, so Like and Substring both
 * check the name before they touch the value.
 */
#include "core/entity-query/agent-tags/AgentTagComparator.h"

#include "logging/Log.h"

AgentTagComparator::Result AgentTagComparator::Compare(const AgentTags&, std::string_view,
                                                       const BencEntity&, const Operation&) {
  ASSERT_FAILED();
  return Result(false);
}

AgentTagComparator::Result AgentTagComparator::Like(const AgentTags& tags, std::string_view column,
                                                    const boost::regex& regex, const Operation&) {
  const AgentTag& tag = tags.Find(column);
  if (tag.name.empty()) return Result(false);
  return Result(EntityQuery::MatchWhole(tag.value, regex));
}

AgentTagComparator::Result AgentTagComparator::Substring(const AgentTags& tags,
                                                         std::string_view column,
                                                         const BencEntity& value,
                                                         const Operation&) {
  const AgentTag& tag = tags.Find(column);
  if (tag.name.empty()) return Result(false);
  const std::string_view text = value.GetStringView();
  // Tested before the tag's own value, so that an empty text matches even a tag whose value is
  // empty.
  if (text.empty()) return Result(true);
  if (tag.value.empty()) return Result(false);
  return Result(tag.value.find(text) != std::string::npos);
}

bool AgentTagComparator::IsValidValue(std::string_view, const BencEntity& value) {
  // BENC_NONE is accepted beside strings, so a comparison without a value is not refused for its
  // kind.
  return value.GetKind() == BENC_NONE || value.GetKind() == BENC_STR;
}
