#include "core/BaseCoreError.h"

#include "util/TimeBase.h"

BaseCoreError::BaseCoreError(ErrorType type, SYNC_ERROR code, const std::string& text,
                             int64_t delaySeconds)
    : BaseError(type), code(code), text(text) {
  active = false;
  delay = delaySeconds;
  created = GetMonotonicSeconds();
}

std::string BaseCoreError::GetMessage() const {
  return text.empty() ? SyncErrorToMessage(code) : text;
}

std::shared_ptr<CoreError> CoreError::AsCoreError() {
  return std::static_pointer_cast<CoreError>(weak_from_this().lock());
}

std::shared_ptr<CoreWarning> CoreWarning::AsCoreWarning() {
  return std::static_pointer_cast<CoreWarning>(weak_from_this().lock());
}
