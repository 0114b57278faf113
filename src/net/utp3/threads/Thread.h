#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/SharedSocketList.h"
#include "net/utp3/threads/WakeSignal.h"

namespace Utp3 {

class Context;
class ICtxEventHandler;
class Socket;
class RecvMsgsRingSet;
class RecvMsgsWriter;
struct SendThreadSignal;

using SocketList = SharedSocketList<Socket>;
using Clock = std::function<int64_t()>;

// When a worker thread's next pass may start once its wait ended. A pass
// that began within the millisecond before is followed by a millisecond's
// sleep, so that a stream of wake-ups makes fuller passes instead of a busy
// loop. A request-reply exchange, though, wakes each thread about once a
// round trip, and that sleep at every wake-up was most of each message's
// time: so a few light passes (few packets moved) a millisecond start at
// once; past them, or after a heavy pass, the sleep stands.
//
// Threads: the one worker that owns it.
class PassPacer {
 public:
  static constexpr int64_t kIntervalUs = 1000;
  static constexpr uint32_t kPromptPasses = 16;

  // Microseconds to sleep before the next pass; passStartUs is when the pass
  // began (before its wait), nowUs when the wait ended.
  int64_t SleepAfter(int64_t passStartUs, int64_t nowUs, bool heavy);

 private:
  int64_t windowStartUs_ = 0;
  uint32_t windowPasses_ = 0;
};

// What every worker thread of a context shares: its record in the socket
// list (none for socket-read threads), the clock, the platform handler, its
// wake-up and its stop flag. A thread is started once and never moved.
//
// Threads: Start, RequestStop and the destructor on the context's thread;
// Wake from any thread; the rest inside Run on the worker.
class Thread {
 public:
  // wake: the thread's wake-up when someone else owns it (null: its own).
  Thread(SocketList* list, Clock clock, ICtxEventHandler* handler, WakeSignal* wake);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  void Wake() { wake_->Wake(); }
  virtual void RequestStop();
  bool Started() const { return running_.load(std::memory_order_acquire); }
  uint64_t Handle() const { return handle_; }
  // Joins through the handler once; later calls do nothing.
  void Join();

 protected:
  virtual void Run() = 0;
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Refreshes the thread's snapshot when the list changed (may block while
  // the list has no connection).
  void RefreshIfChanged();
  const std::vector<Socket*>& Snapshot() const;
  void BlockingWait() { wake_->Wait(); }
  void TimedWaitUs(int64_t timeoutUs);
  // After a pass: sleeps as the pacer says (heavy: the pass moved many
  // packets).
  void PaceAfter(int64_t passStartUs, bool heavy = false);
  void ReleaseRegistration();

  SocketList* list_;
  SocketList::User* user_ = nullptr;
  Clock clock_;
  ICtxEventHandler* handler_;
  uint64_t handle_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  PassPacer pacer_;
  bool joined_ = false;
  WakeSignal ownWake_;
  WakeSignal* wake_;
};

// Which send threads the dispatch thread uses in this pass and where the
// next connection's packets start: successive connections start at
// different threads.
class ActiveSendThreads {
 public:
  static constexpr size_t kMaxThreads = 10;

  // More than kMaxThreads: Valid() false, logged "ActiveSendThreads() too
  // many threads".
  ActiveSendThreads(SendThreadSignal* const* signals, size_t count);
  bool Valid() const { return valid_; }

  // The pass's count: 1 + the sum of the rates, in thousands of packets per
  // second, over speedPerWorker, at least 1 and at most maxSendThreads.
  static size_t NeededThreads(double rateSum, uint16_t speedPerWorker, uint8_t maxSendThreads);
  void Update(int64_t nowUs, size_t needed);
  size_t ActiveCount() const { return active_; }
  // The order of one connection's pass: active indices starting at the
  // rotation, which then advances by one.
  std::vector<size_t> NextOrder();
  size_t Rotation() const { return rotation_; }

 private:
  SendThreadSignal* const* signals_;
  size_t count_;
  size_t active_ = 1;
  uint64_t cursor_ = 0;
  uint64_t rotation_ = 0;
  size_t indices_[20] = {};
  bool valid_ = true;
};

// Generates the due acknowledgements of every connection and sleeps until
// the earliest next one.
class AckAndStatsThread final : public Thread {
 public:
  AckAndStatsThread(SocketList* list, Clock clock, ICtxEventHandler* handler, WakeSignal* wake);

 private:
  void Run() override;
};

// Decides how many send threads are active and runs every connection's
// dispatch step.
class DispatchMsgsThread final : public Thread {
 public:
  DispatchMsgsThread(SocketList* list, Clock clock, ICtxEventHandler* handler, WakeSignal* wake,
                     SendThreadSignal* const* signals, size_t count, const ContextConfig& config);
  bool Valid() const { return active_.Valid(); }

 private:
  void Run() override;

  ContextConfig config_;
  ActiveSendThreads active_;
};

// Sends the batches the connections prepared for send thread index.
class SendMsgsThread final : public Thread {
 public:
  SendMsgsThread(SocketList* list, Clock clock, ICtxEventHandler* handler, Context* context,
                 size_t index, SendThreadSignal* signal);
  void RequestStop() override;
  // One pass over the sockets: (sent, offered).
  std::pair<uint64_t, uint64_t> SendPass();
  // For tests: the sockets in this thread's order.
  std::vector<Socket*>& Order() { return sockets_; }

 private:
  void Run() override;

  Context* context_;
  size_t index_;
  SendThreadSignal* signal_;
  std::vector<Socket*> sockets_;
  std::string name_;
};

// Reads datagrams of UDP socket index into its receive ring in batches.
class SocketReadThread final : public Thread {
 public:
  SocketReadThread(Clock clock, ICtxEventHandler* handler, size_t index, RecvMsgsRingSet& rings);
  ~SocketReadThread() override;

 private:
  void Run() override;

  size_t index_;
  RecvMsgsRingSet& rings_;
  std::unique_ptr<RecvMsgsWriter> writer_;
  std::string name_;
};

}  // namespace Utp3
