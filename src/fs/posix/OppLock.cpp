/*
 * Builds the stub lock from the path alone, ignoring the other arguments.
 */
#include "fs/posix/OppLock.h"

std::shared_ptr<OppLock> OppLock::Create(int32_t, const std::string& path, bool, OppLockListener*) {
  return std::make_shared<StubOppLock>(path);
}
