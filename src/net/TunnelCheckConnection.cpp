#include "net/TunnelCheckConnection.h"

#include <utility>

#include "logging/Log.h"
#include "net/DataPipe.h"

namespace {

TunnelCheckConnection::IncomingHandler& Handler() {
  static TunnelCheckConnection::IncomingHandler handler;
  return handler;
}

}  // namespace

void TunnelCheckConnection::ProcessIncoming(std::shared_ptr<RunContext> runContext, DataPipe* pipe,
                                            bool direct, const PeerID& listener) {
  if (Handler()) {
    Handler()(std::move(runContext), pipe, direct, listener);
    return;
  }
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "TunnelCheckConnection: releasing incoming %s pipe %p, no tunnel check runs yet",
           pipe->GetTransportName(), pipe);
  pipe->DeletePipePtr();
}

void TunnelCheckConnection::SetIncomingHandlerForTests(IncomingHandler handler) {
  Handler() = std::move(handler);
}
