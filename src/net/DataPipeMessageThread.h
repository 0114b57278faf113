#pragma once

#include <cstddef>
#include <functional>

#include "net/DataPipe.h"

// A pipe whose owner lives on the core thread: it sends through its pool's
// write queue, cuts its send buffers from the pool's send arena, and is
// deleted on the owner's thread once its chain has closed below it.
//
// Threads: SendMT and AllocSendSpan on the core thread (the write queue's
// only producer); the rest on the pool's network thread.
class DataPipeMessageThread : public DataPipe {
 public:
  // Runs a function on the owner's thread (the core thread's queue).
  using OwnerPoster = std::function<void(std::function<void()>)>;

  DataPipeMessageThread(ConnectionPool* pool, OwnerPoster poster);
  ~DataPipeMessageThread() override = default;

  // Queues packet for the lower pipe and wakes the pool; in error, closing
  // or closed the packet is released. Fatal while initial or once released.
  void SendMT(PacketSpan&& packet);
  // A send buffer of length bytes behind headroom bytes that the layers below
  // may fill with their headers; empty (null data) without memory.
  PacketSpan AllocSendSpan(size_t length, size_t headroom);

  // Closed: recorded without deleting the pipe, whose deletion is posted to
  // the owner's thread; the upper pipe is told closed.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

 private:
  OwnerPoster poster_;
};
