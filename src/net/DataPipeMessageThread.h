#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/DataPipe.h"

class ThreadTimer;

// The thread a message-thread pipe belongs to: where its deletion, its
// deliveries and its owner's timers run. The base is the core thread
// ("mt"); a subclass names another thread that runs a queue and timers of
// its own (an HTTP client thread).
//
// Threads: any thread; users_ is atomic because the pipes of one config are
// made and destroyed on different threads.
class DataPipeMessageThreadConfig {
 public:
  // The core thread's config: exists from program load to exit.
  static DataPipeMessageThreadConfig& Default();

  DataPipeMessageThreadConfig() = default;
  virtual ~DataPipeMessageThreadConfig() = default;
  DataPipeMessageThreadConfig(const DataPipeMessageThreadConfig&) = delete;
  DataPipeMessageThreadConfig& operator=(const DataPipeMessageThreadConfig&) = delete;

  // Queues function for the thread; false, the function left with the
  // caller, when the thread is gone or stopping.
  virtual bool PostFunction(std::function<void()>&& function);
  // Whether the thread exists and is not stopping.
  virtual bool IsRunning();
  // The thread's timer queue holds timer weakly: the caller keeps it alive.
  virtual void AddTimer(std::shared_ptr<ThreadTimer> timer);
  virtual bool IsOwnThread();

  // The pipes that use this config.
  int32_t Users() const { return users_.load(); }
  void AddUser() { users_.fetch_add(1); }
  void RemoveUser() { users_.fetch_sub(1); }

 private:
  std::atomic<int32_t> users_{0};
};

// The top pipe of a chain whose owner lives on another thread (the config's):
// it sends through its pool's write queue, cuts its send buffers from the
// pool's send arena, arms its idle time-out by posting to the network
// thread, and is deleted on the config's thread once its chain has closed
// below it, so that the owner's code never sees a freed pipe.
//
// Threads: SendMT, AllocSendSpan, SetTimeoutMT, ResetTimeoutMT, Log and
// CloseMT on the config's thread (the pool's write queue takes writes from
// any thread); DataPipeOnState and what the MT operations post on the pool's
// network thread.
class DataPipeMessageThread : public DataPipe {
 public:
  // config must outlive the pipe (DataPipeMessageThreadConfig::Default
  // unless the owner has its own).
  DataPipeMessageThread(ConnectionPool* pool, DataPipeMessageThreadConfig& config);
  DataPipeMessageThread(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config);
  ~DataPipeMessageThread() override;

  // Queues packet for the lower pipe and wakes the pool; in error, closing,
  // closed or released the packet is released. While initial it is released
  // too and the chain fails (SE_NET_STREAM_ERROR, raised once).
  void SendMT(PacketSpan&& packet);
  // A send buffer of length bytes behind headroom bytes that the layers below
  // may fill with their headers; empty (null data) without memory.
  PacketSpan AllocSendSpan(size_t length, size_t headroom);

  // Re-arms the idle time-out on the network thread; touch first records
  // the pool's current second as the chain's last activity, else the
  // time-out counts from the last activity (one already run out raises
  // SE_NET_TIMEOUT at once).
  void SetTimeoutMT(std::chrono::seconds timeout, bool touch);
  // Disarms the time-out on the network thread; nothing when it is not armed.
  void ResetTimeoutMT();
  // A debug line "<class>[<pipe>]: text" of the network's detail category.
  void Log(const std::string& text) const;

  // Drops ownerRef, then closes the chain below.
  void CloseMT(DataPipe* upper) override;
  // Closed: recorded, the deletion posted to the config's thread (at most
  // once), and the upper pipe told closed. A config that refuses the post
  // has its pipe deleted here, on the network thread.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

  DataPipeMessageThreadConfig& GetConfig() const { return *config_; }
  // A reference the owner's side ties to the pipe's life until it lets go
  // of the pipe. Config's thread.
  void SetOwnerRef(std::shared_ptr<void> reference) { ownerRef_ = std::move(reference); }
  // True while the pipe is being deleted on the network thread because its
  // config refused the deletion: a subclass's check that it is destroyed on
  // the config's thread makes an exception for it.
  bool IsDeletedOffOwnThread() const { return deletedOffOwnThread_; }

 private:
  DataPipeMessageThreadConfig* config_;
  std::shared_ptr<void> ownerRef_;
  bool deletedOffOwnThread_ = false;
  // Config's thread: a write before the start has failed the chain.
  bool failedUnstarted_ = false;
};
