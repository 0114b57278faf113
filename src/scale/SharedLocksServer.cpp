/*
 * Logs one debug line when constructed and does nothing else, keeping no state.
 */
#include "scale/SharedLocksServer.h"

#include "logging/Log.h"
#include "logging/LogCategory.h"

SharedLocksServer::SharedLocksServer(const ByteVector& logTag) {
  LogDebug(LogCategory::kCore, "SF[%R]: shared locks server is not built yet, no locks served",
           &logTag);
}
