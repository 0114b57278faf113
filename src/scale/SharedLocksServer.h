#pragma once

#include "util/ByteVector.h"

// The server of a folder's shared locks, held by the transfer while this
// agent is the folder's named lock server and shared_locks is on. Shared
// locks are not built yet: the server holds no lock, answers no "sl"
// message and says so in the debug log when it is made. Core thread.
class SharedLocksServer {
 public:
  // logTag: the folder's, for the log line.
  explicit SharedLocksServer(const ByteVector& logTag);
  SharedLocksServer(const SharedLocksServer&) = delete;
  SharedLocksServer& operator=(const SharedLocksServer&) = delete;
};
