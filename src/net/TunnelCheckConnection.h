#pragma once

#include <functional>
#include <memory>

#include "core/PeerID.h"

class DataPipe;
class RunContext;

// Where incoming connections go before any protocol runs on them: the check
// that decides which tunnel a new connection belongs to. Until that check
// exists, an incoming pipe is released at once.
class TunnelCheckConnection {
 public:
  using IncomingHandler = std::function<void(std::shared_ptr<RunContext> runContext,
                                             DataPipe* pipe, bool direct, const PeerID& listener)>;

  // Takes ownership of pipe, an unstarted socket end; on the core thread, or
  // on the network thread of the TCP listener that accepted it. direct is set
  // for in-process connections; listener is the peer that accepted (all
  // zero for TCP).
  static void ProcessIncoming(std::shared_ptr<RunContext> runContext, DataPipe* pipe, bool direct,
                              const PeerID& listener);
  // Tests take the incoming pipes themselves; an empty handler restores the
  // release.
  static void SetIncomingHandlerForTests(IncomingHandler handler);
};
