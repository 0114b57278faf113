#include "core/AgentTagsConditionError.h"

std::string AgentTagsConditionError::GetMessage() const {
  std::string message;
  for (auto it = conditions_.begin(); it != conditions_.end(); ++it) {
    if (it != conditions_.begin()) message += '\n';
    message += it->second;
  }
  return message;
}
