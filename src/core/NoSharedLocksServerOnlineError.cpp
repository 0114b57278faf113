#include "core/NoSharedLocksServerOnlineError.h"

#include "util/FormatArgs.h"

namespace {

// The widest access wins; other bits mean nothing.
const char* AccessWord(int32_t access) {
  if ((access & NoSharedLocksServerOnlineError::kFullAccess) != 0) return "full access";
  if ((access & NoSharedLocksServerOnlineError::kReadWrite) != 0) return "read-write";
  if ((access & NoSharedLocksServerOnlineError::kReadOnly) != 0) return "read-only";
  return "no access";
}

}  // namespace

NoSharedLocksServerOnlineError::NoSharedLocksServerOnlineError(int32_t access)
    : CoreError(kCode, std::string(), kDelaySeconds), access_(access) {
  SetPriority(kPriority);
}

std::string NoSharedLocksServerOnlineError::GetMessage() const {
  std::string message;
  FormatString(message,
               "The Agent cannot reach the file lock server, access to files: %s. Notify your IT "
               "team",
               AccessWord(access_));
  return message;
}
