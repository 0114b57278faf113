#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/ScheduledBaseCoTask.h"
#include "net/NetworkState.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class SockAddr;

// The core manager's network change and its intake of LAN datagrams. A
// change runs the owner's reload coroutine as one task,
// "SyncManager::ChangeNetwork", at most one at a time; a request made while
// one runs waits for the core thread's next pass, and none starts once the
// owner is stopping. Received sync packets are copied and handed to the core
// thread (the core manager's ProcessLanPacket), at most
// kMaxQueuedLanPackets waiting at once.
//
// Threads: the core manager owns it. The change is core thread only (or a
// holder of the CoreLock); OnLanPacket and the packet counts are any thread,
// lock-free. It takes no lock; the task lists it schedules into are the core
// thread's, under the CoreLock.
class NetworkChange {
 public:
  using CoreCoroutine = CoTask::BaseTask<std::suspend_always>;
  using CoreCoTask = ScheduledBaseCoTask<CoreCoroutine>;
  using Reload =
      std::function<CoreCoroutine(CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type)>;

  // At most this many received LAN packets wait for the core thread; more
  // are dropped, counted and logged now and then.
  static constexpr int64_t kMaxQueuedLanPackets = 256;

  // reload is the change's coroutine; stopping is the owner's flag, read at
  // each request and packet.
  NetworkChange(Reload reload, const std::atomic<bool>& stopping);
  NetworkChange(const NetworkChange&) = delete;
  NetworkChange& operator=(const NetworkChange&) = delete;

  // Starts a change, or, while one runs, asks again on the core thread's
  // next pass. Nothing while the owner is stopping: nothing would run it.
  void Schedule(NetworkState::ConnectionType type);
  // Creates and arms the change task (replacing a finished one); false, with
  // nothing done, while a change runs or the owner is stopping.
  bool Change(NetworkState::ConnectionType type);
  // A change task exists and its coroutine runs.
  bool IsRunning() const;
  // Lets the change task go (at shutdown, once it runs no more).
  void DropTask() { task_.reset(); }

  // Whether the owner's stop state holds a source: packets are then refused.
  void SetTransfersStopped(bool stopped) { transfersStopped_.store(stopped); }
  // A received LAN datagram (any network thread): a sync packet is copied
  // and handed to the core thread (true); other bytes are counted as
  // unrecognised. Dropped (false) while the transfers are stopped, the owner
  // is stopping or too many packets wait already.
  bool OnLanPacket(const SockAddr& source, const SockAddr& local, const uint8_t* bytes,
                   size_t length);
  // Packets posted and not yet run or dropped, and those refused since
  // start. Process-wide: a packet still queued outlives its manager.
  static int64_t GetQueuedLanPackets();
  static uint64_t GetDroppedLanPackets();

 private:
  Reload reload_;
  const std::atomic<bool>& stopping_;
  // Owned; a finished one stays until the next change replaces it.
  std::unique_ptr<CoreCoTask> task_;
  // Read on network threads without the CoreLock.
  std::atomic<bool> transfersStopped_{false};
};
