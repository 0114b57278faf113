#pragma once

#include <map>
#include <string>

#include "core/BaseCoreError.h"

// Agent tag conditions whose evaluation failed, one message per condition
// key (the setting that holds the condition, such as "pause_if"). Inactive
// once no condition is left. Core thread, under the core lock.
class AgentTagsConditionError : public CoreError, public ConstErrorCode<SE_SM_TAGS_CONDITION> {
 public:
  static constexpr int64_t kDelaySeconds = 5;

  AgentTagsConditionError() : CoreError(kCode, std::string(), kDelaySeconds) {}

  // Inserts the key or replaces its message.
  void SetCondition(const std::string& key, const std::string& message) {
    conditions_[key] = message;
  }
  // An absent key is no error.
  void RemoveCondition(const std::string& key) { conditions_.erase(key); }

  bool IsActive() const override { return BaseCoreError::IsActive() && !conditions_.empty(); }
  // The messages in key order, one line each; empty without conditions.
  std::string GetMessage() const override;

 private:
  std::map<std::string, std::string> conditions_;
};
