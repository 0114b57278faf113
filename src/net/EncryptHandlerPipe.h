#pragma once

#include <memory>

#include "net/DataPipe.h"
#include "net/EncryptHandler.h"

class RunContext;

// The pipe of a connection's stream encryption, right above its transport
// pipe. So far only its bypass state exists, in which bytes pass through
// unchanged in both directions.
//
// Threads: built on the caller's thread; the chain's network thread after.
class EncryptHandlerPipe : public DataPipe {
 public:
  EncryptHandlerPipe(ConnectionPool* pool, std::shared_ptr<RunContext> runContext,
                     std::unique_ptr<EncryptHandler> handler);
  ~EncryptHandlerPipe() override = default;

  // Bytes pass through unchanged from now on.
  void BypassState() { bypass_ = true; }
  bool IsBypassed() const { return bypass_; }
  const EncryptHandler* GetHandler() const { return handler_.get(); }

 private:
  std::shared_ptr<RunContext> runContext_;
  std::unique_ptr<EncryptHandler> handler_;
  bool bypass_ = false;
};
