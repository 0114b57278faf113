/*
 * Compiles tag conditions from text and keeps each one under its key with its last result and its
 * callback. Add builds the new condition aside and stores it only when it is valid, judged against
 * the tags that currentTags_ supplies. Recheck judges the stored conditions against the tags it is
 * given and compares with lastResult, so that an unchanged result makes no call.
 */
#include "core/entity-query/agent-tags/AgentTagsConditions.h"

#include <cctype>

#include "core/SyncManager.h"
#include "core/entity-query/agent-tags/AgentTagsGrammar.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"

namespace {

const char* NameForKey(const std::string& key) {
  return key == "pause_if" ? "The pausing rule" : "The rule";
}

const AgentTags& ManagerTags() {
  // Static because a reference is returned, which must stay valid after the call.
  static const AgentTags kNone;
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetAgentTags() : kNone;
}

}  // namespace

AgentTagsConditions::AgentTagsConditions() : currentTags_(ManagerTags) {}

AgentTagsCondition::AgentTagsCondition(std::string name, const std::string& text)
    : name_(std::move(name)) {
  if (!text.empty()) Compile(text);
}

bool AgentTagsCondition::Compile(const std::string& text) {
  operation_.reset();
  error_.clear();
  size_t stopped = 0;
  OperationPtr operation;
  {
    // The grammar lives only in this block: its kept outcomes share the operations of the tree,
    // and those extra references are gone before the tree is stored.
    AgentTagsGrammar grammar;
    operation = grammar.Parse(text, &stopped);
  }
  // The grammar leaves trailing whitespace unread. For "A=1 " it stops at 3, and this loop moves
  // on to 4, the text's size, so the condition counts as fully read.
  if (operation) {
    while (stopped < text.size() && std::isspace(static_cast<unsigned char>(text[stopped]))) {
      ++stopped;
    }
  }
  // An operation alone is not enough: "A=1 B=2" yields one for "A=1" but stops before "B=2", and a
  // pattern that does not compile is read to its end yet leaves the operation invalid.
  if (operation && stopped == text.size() && operation->IsValid()) {
    operation_ = std::move(operation);
    text_ = text;
    LogDebug(LogCategory::kCore, "AgentTags: condition \"%s\" compiled: %s", text.c_str(),
             operation_->ToJsonString().c_str());
    return true;
  }
  if (!operation) stopped = 0;
  const std::string prefix = text.substr(0, stopped);
  const std::string rest = text.substr(stopped);
  LogDebug(LogCategory::kCore, "AgentTags: can't compile %s: \"%s\" -> \"%s\"", text.c_str(),
           prefix.c_str(), rest.c_str());
  FormatString(
      error_,
      "%s for this job has a wrong syntax%s. Please check the Job profile and correct the syntax "
      "settings",
      name_.c_str(), rest.c_str());
  return false;
}

bool AgentTagsCondition::Evaluate(const AgentTags& tags) const {
  return IsValid() && operation_->Evaluate(tags).IsMatch();
}

AgentTagsConditions::AddResult AgentTagsConditions::Add(const std::string& key,
                                                        const std::string& text,
                                                        Callback callback) {
  // Refused with success false and an empty error text.
  if (key.empty() || text.empty()) return {};
  const auto found = entries_.find(key);
  // The stored callback stays in place here; the one passed in is dropped.
  if (found != entries_.end() && found->second.condition.GetText() == text) return {true, {}};
  AgentTagsCondition condition(NameForKey(key), text);
  if (!condition.IsValid()) return {false, condition.GetError()};
  const bool result = condition.Evaluate(currentTags_());
  if (found == entries_.end()) {
    // Told before the entry is stored, so Has(key) is still false during this first call.
    callback(result);
    entries_.emplace(key, Entry{result, std::move(callback), std::move(condition)});
    LogDebug(LogCategory::kCore,
             "AgentTags: tags condition added. Key: %s, condition: '%s', check result: %d",
             key.c_str(), text.c_str(), result ? 1 : 0);
    return {true, {}};
  }
  Entry& entry = found->second;
  // The new callback takes over from the old one's last result and hears nothing when the new text
  // gives the same.
  if (result != entry.lastResult) callback(result);
  // Logged before the assignment below, which replaces the old text.
  LogDebug(LogCategory::kCore,
           "AgentTags: tags condition updated. Key: %s, condition: '%s' -> '%s', new check "
           "result: %d",
           key.c_str(), entry.condition.GetText().c_str(), text.c_str(), result ? 1 : 0);
  entry = Entry{result, std::move(callback), std::move(condition)};
  return {true, {}};
}

void AgentTagsConditions::Remove(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  // Erased before the call, so that a callback that adds the key again
  // finds it gone.
  Callback callback = std::move(found->second.callback);
  entries_.erase(found);
  callback(false);
  LogDebug(LogCategory::kCore, "AgentTags: tags condition for %s removed", key.c_str());
}

void AgentTagsConditions::Recheck(const AgentTags& tags) {
  for (auto& [key, entry] : entries_) {
    const bool result = entry.condition.Evaluate(tags);
    if (result == entry.lastResult) continue;
    // Stored before the call, so that a Recheck with the same tags from inside the callback does
    // not tell this entry again.
    entry.lastResult = result;
    entry.callback(result);
  }
}
