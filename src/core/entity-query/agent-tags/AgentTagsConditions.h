#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/entity-query/AgentTags.h"
#include "core/entity-query/EntityQueryOperations.h"

// A tag condition compiled from its text with AgentTagsGrammar.
class AgentTagsCondition {
 public:
  using OperationPtr = EntityQuery::OperationPtr<AgentTags, EntityQuery::ComparatorResult>;

  // name is how error texts call the condition ("The pausing rule"); a
  // non-empty text is compiled at once.
  AgentTagsCondition(std::string name, const std::string& text);

  // Replaces the operation with text's. On failure the operation is
  // dropped and GetError holds the user's text, naming what was left unread.
  bool Compile(const std::string& text);
  bool IsValid() const { return operation_ && operation_->IsValid(); }
  // False when not valid.
  bool Evaluate(const AgentTags& tags) const;

  const std::string& GetText() const { return text_; }
  const std::string& GetError() const { return error_; }

 private:
  std::string text_;
  OperationPtr operation_;
  std::string name_;
  std::string error_;
};

// The tag conditions of one transfer by setting key ("pause_if"), each with
// the callback told whenever its result changes. Core thread only; callbacks
// run inside Add, Remove and Recheck.
class AgentTagsConditions {
 public:
  using Callback = std::function<void(bool)>;
  // Where Add finds the agent's current tags.
  using TagsSource = std::function<const AgentTags&()>;

  // The core manager's tags (none without a manager).
  AgentTagsConditions();
  explicit AgentTagsConditions(TagsSource currentTags) : currentTags_(std::move(currentTags)) {}

  struct AddResult {
    bool success = false;
    std::string error;
  };

  // Compiles text under key and tells callback its result against the
  // agent's tags (a changed key only when the result changed). An unchanged
  // text does nothing; one that does not compile leaves the key as it was.
  AddResult Add(const std::string& key, const std::string& text, Callback callback);
  // Tells the key's callback false and forgets the key.
  void Remove(const std::string& key);
  // Evaluates every condition against tags and tells those whose result
  // changed.
  void Recheck(const AgentTags& tags);

  bool Has(const std::string& key) const { return entries_.count(key) != 0; }

 private:
  struct Entry {
    bool lastResult = false;
    Callback callback;
    AgentTagsCondition condition;
  };

  TagsSource currentTags_;
  std::map<std::string, Entry> entries_;
};
