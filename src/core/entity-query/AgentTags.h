#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/BencEntity.h"

class BencStreamWriter;

// One tag of the agent: a name (never empty in a set), a value and when it
// was set (seconds of the agent's clock, 0 when not given). Two tags are
// equal when name and value are; modified is not compared.
struct AgentTag {
  std::string name;
  std::string value;
  int64_t modified = 0;

  bool operator==(const AgentTag& other) const {
    return name == other.name && value == other.value;
  }
};

// The agent's tags, which the console, the local API and the configuration
// assign: a set unique by name, kept in byte-wise name order. The core manager
// holds the current set.
//
// Threads: a plain value; the core manager's set belongs to the core thread.
class AgentTags {
 public:
  AgentTags() = default;
  AgentTags(const AgentTags&) = default;
  AgentTags(AgentTags&&) = default;
  // Replacing assignments: the old and the new set are logged first; a set
  // assigned to itself stays as it is, unlogged.
  AgentTags& operator=(const AgentTags& other);
  AgentTags& operator=(AgentTags&& other);

  // Reads a list of {"name", "value", "modified"} dictionaries; a missing
  // text reads as empty, a missing time as 0, and of two tags with one name
  // the later wins unless its value is the same. Nothing (after the log line
  // "AgentTags: invalid agent tags: %s") when an element is no dictionary or
  // has an empty name; an empty list gives an empty set. A list beyond
  // kMaxTags elements or kMaxTagsBytes of names and values is refused whole.
  static std::optional<AgentTags> FromJson(const BencEntity& list);
  static constexpr size_t kMaxTags = 1000;
  static constexpr size_t kMaxTagsBytes = 64 * 1024;
  // As FromJson, for lists the agent stored or was configured with: an
  // element FromJson would reject is logged the same way and skipped, so
  // that one damaged element never costs the others.
  static AgentTags FromSavedJson(const BencEntity& list);

  // Inserts tag, replacing one of its name, unless that one has the same
  // value (its modified then stays).
  void Set(const AgentTag& tag);
  // The tag of that name, or a shared empty tag (logged).
  const AgentTag& Find(std::string_view name) const;

  // Merges other in: its tags are set (a modified of 0 taking the agent's
  // current time), tags it does not name stay. Logged before and after.
  void Update(const AgentTags& other);

  // The list form, {"name", "value", "modified"} per tag in name order.
  BencEntity ToJson() const;
  std::string ToJsonText() const;
  // Writes the key "tags" and the list form into a stream whose dictionary
  // is open.
  void WriteTo(BencStreamWriter& writer) const;

  const std::vector<AgentTag>& GetTags() const { return tags_; }
  bool IsEmpty() const { return tags_.empty(); }
  bool operator==(const AgentTags& other) const { return tags_ == other.tags_; }

 private:
  void LogReplacement(const AgentTags& other) const;

  std::vector<AgentTag> tags_;
};
