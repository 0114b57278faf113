#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/PipeTimerWheel.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"
#include "util/MemArena.h"
#include "util/PacketBuffer.h"
#include "util/QuotaBucket.h"

class ConnectionPool;
class DataPipe;

namespace SocketPipe {

// The pending read buffer that an upper pipe leaves with the pipe below it:
// the lower pipe writes the next received bytes at the destination and, once
// it is full, calls the continuation (which may store a new destination).
struct WriteContinue {
  using Continuation = void (*)(void* object, WriteContinue* record);

  WriteContinue() = default;
  WriteContinue(std::span<uint8_t> target, Continuation call, void* callee)
      : destination(target), continuation(call), object(callee) {}
  // A continuation that calls (object->*Method)(record).
  template <typename T, void (T::*Method)(WriteContinue*)>
  static WriteContinue Calling(std::span<uint8_t> target, T* callee) {
    return WriteContinue(
        target, [](void* self, WriteContinue* record) { (static_cast<T*>(self)->*Method)(record); },
        callee);
  }

  bool HasContinuation() const { return continuation != nullptr; }
  void Call() { continuation(object, this); }
  void Advance(size_t count) { destination = destination.subspan(count); }

  std::span<uint8_t> destination;
  Continuation continuation = nullptr;
  void* object = nullptr;
};

}  // namespace SocketPipe

// One layer of a connection: a chain of pipes runs from a socket end at the
// bottom to a protocol layer at the top. Data written by the top travels
// down through Write until a socket end queues it; received data climbs
// through DataPipeOnDataStart. SetState passes a state down, DataPipeOnState
// reports one up; a pipe's state never decreases, and errors climb the chain
// without closing it (the owner decides, usually by releasing it).
//
// Threads: a chain belongs to one ConnectionPool and every virtual
// operation runs on its network thread, except CloseMT. A chain is built
// on the core thread while none of its pipes has started; afterwards the
// core thread acts only through the operations ending in MT, StackInitialized
// and DeletePipePtr, which post to the network thread. A pipe reaching closed
// deletes itself there; owners never delete a pipe, they release it through
// DeletePipePtr (DataPipe::Delete in their shared pointers).
class DataPipe : public TimedMixin<DataPipe> {
 public:
  enum State : uint8_t {
    kInitial = 0,
    kConnected = 1,
    kReady = 2,
    kError = 3,
    kClosing = 4,
    kClosed = 5,
  };

  explicit DataPipe(ConnectionPool* pool);
  DataPipe(ConnectionPool* pool, bool incoming);
  // A bottom pipe's form: the chain's info record starts here.
  DataPipe(ConnectionPool* pool, const SockAddr& remote, TRANSPORT transport, bool incoming);
  DataPipe(const DataPipe&) = delete;
  DataPipe& operator=(const DataPipe&) = delete;

  // The deleter for owners' shared pointers.
  static void Delete(DataPipe* pipe) { pipe->DeletePipePtr(); }

  // ---- The operations of every layer, network thread unless named MT.
  virtual void StartNT();
  // A pipe must be closed, its time-out disarmed, when it is destroyed.
  virtual ~DataPipe();
  // Down; false when the data could not be taken.
  virtual bool Write(PacketSpan&& span);
  virtual bool Write(std::span<const uint8_t> bytes);
  // Down; true when everything is written, false without a lower pipe.
  virtual bool Flush();
  // Up; received is advanced over what the pipe consumed; next is the
  // lower pipe's pending read buffer. At the top the bytes are dropped.
  virtual void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                                   SocketPipe::WriteContinue* next);
  virtual void OnWritable();
  virtual void SetState(DataPipe* caller, State state, const DataPipeError& error);
  // Closing, with the stored error; fatal once the pipe is closing or closed.
  virtual void Close();
  // Owner's thread: upper no longer uses this pipe (null: the owner
  // released it); passed down.
  virtual void CloseMT(DataPipe* upper);
  // Returns the state before the call.
  virtual State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error);
  // Socket ends write out what they queued in this pass.
  virtual void FlushPendingWriteData();
  virtual void OnDataConsumed(uint64_t count);
  // Bytes an upper pipe already took from the stream, handed back to be
  // received again by whatever is now above: passed down to the pipe that
  // delivers the chain's received data (a virtual socket delivers them at
  // once). The bytes must stay valid for the call.
  virtual void OnDataConsumed(std::span<uint8_t> bytes);
  virtual bool HasPendingWrites() const;
  // The bytes a socket end holds that the kernel has not taken yet, as of
  // its last write or write-out; 0 for any other pipe. Any thread.
  virtual uint64_t UnsentBytes() const;
  // Binds the connection's bandwidth to owner, limited or not. Socket ends
  // only; fatal on any other pipe.
  virtual void SetQuota(const Quota::Transfer* owner, bool limited);
  // Socket ends that read from the stack read nothing while *gate is true
  // (the bytes wait in the stack; reading is tried again at the next flush of
  // the pool's stream pipes). Every other pipe ignores it.
  virtual void SetReadGate(std::shared_ptr<const std::atomic<bool>> gate);
  // The upper layer (a tunnel, a relay link) took this accepted chain over:
  // passed down, a socket end tells its stack, which caps the accepted
  // connections that nothing took yet.
  virtual void MarkTaken();

  // ---- Identity.
  // Fatal for a pipe without a direction.
  bool IsOutgoing() const;
  // Fatal when the transport is UNKNOWN.
  TRANSPORT GetTransport() const;
  const char* GetTransportName() const;
  TRANSPORT GetBottomTransport() const;
  // Follows lower pipes while each names the current one as its upper pipe.
  DataPipe* GetBottomPipe();
  State GetState() const { return state_.load(std::memory_order_relaxed); }
  const DataPipeError& GetError() const { return error_; }
  DataPipe* GetUpper() const { return upper_; }
  DataPipe* GetLower() const { return lower_; }
  ConnectionPool* GetPool() const { return pool_; }
  const std::shared_ptr<DataPipeInfo>& GetInfo() const { return info_; }
  void SetInfo(std::shared_ptr<DataPipeInfo> info) { info_ = std::move(info); }
  SocketPipe::WriteContinue& NextWrite() { return nextWrite_; }
  bool IsReleased() const { return released_; }
  bool IsStarted() const { return started_; }
  void SetGracefulClosing(bool graceful) { gracefulClosing_ = graceful; }
  // The pipe is a connection an outside party opened, or one to an address
  // an outside party named: the errors of its chain share one line a second
  // with those of every such chain.
  void SetErrorLinesThrottled() { errorLinesThrottled_ = true; }
  // "Name[pointer]" prefix of the pipe's log lines: the demangled class name.
  std::string ClassName() const;

  // ---- Building a chain: upper pipe first, then each pipe to the one below.
  // Core thread, before the chain starts; both must be initial. Null unbinds
  // and raises SE_NET_PROTOCOL_DISABLED on this pipe.
  void BindWithNext(DataPipe* lower);
  // Core thread onto a running chain; null is fatal.
  void BindWithNextMT(DataPipe* lower);
  // Network thread; the states are synchronised at once.
  void BindWithNextNT(DataPipe* lower);
  void ClearNext();
  // Once, by the chain's owner when the chain is complete: posts the start
  // of the top pipe.
  void StackInitialized();
  static void SyncStates(DataPipe* upper, DataPipe* lower);

  // ---- Threads and errors.
  // Runs function on the network thread unless this pipe is closed by then:
  // a post from the core thread may come due after the pipes below were
  // deleted, or this one (a pipe closed waits for its owner's thread to
  // delete it).
  void RunInNetworkThread(std::function<void()> function);
  void DataPipeRaiseError(const DataPipeError& error);
  void DataPipeRaiseErrorMT(const DataPipeError& error);
  // The owner's release, once; any thread.
  void DeletePipePtr();
  // Network-thread close of a chain's top pipe.
  void CloseNT();
  // Discards what is queued for pipe in the pool's write queue and staging.
  static void DropQueuedSends(ConnectionPool* pool, DataPipe* pipe);
  // Stages packet for the lower pipe and wakes the pool; a pipe in error,
  // closing or closed leaves it with the caller. Fatal while initial.
  void StageWrite(PacketSpan&& packet);
  // A receive buffer from the pool's arena; empty (null data) when no memory
  // can be had.
  PacketSpan AllocSpan(size_t length);

  // ---- Activity and time-outs (network thread).
  void SetActivityTime(int64_t second);
  void TouchActivity();
  // Into the record the pipe uses (or, not linked yet, the one arming a
  // time-out would link it to).
  void MarkActivity(int64_t second);
  // The second of the record this pipe uses; fatal without one.
  int64_t GetActivityTime() const;
  bool HasOwnActivityRecord() const { return ownRecord_; }
  void SetTimeoutNT(int64_t seconds);
  void ResetTimeoutNT();
  bool IsTimeoutArmed() const { return armed_; }
  int64_t GetTimeout() const { return timeout_; }

  // ---- Received data (network thread).
  // Moves the pending read to next, keeping what previous already received.
  void ResetNextWrite(std::span<uint8_t> previous, const SocketPipe::WriteContinue& next);
  // The read path of a pipe that received bytes: fill the pending read
  // buffer (calling its continuation when full), hand the rest to the
  // upper pipe, until no byte is left. False when a round made no progress
  // (no room left and the upper pipe took nothing): the rest is not taken.
  bool DeliverReceived(std::span<uint8_t> received);

 protected:
  // Bottom pipes: an activity record of their own at the pool's second.
  void StartActivityClockAt(int64_t second);
  void SetStateValue(State state) {
    state_.store(state, std::memory_order_relaxed);
    if (state == kClosed) closedMark_->store(true);
  }
  DataPipeError& MutableError() { return error_; }
  void SetStarted();
  int64_t PoolSecond() const;
  // Closing: takes the pipe out of the timer wheel when its time-out is armed.
  void DisarmForClosing();
  // A socket end's close completion lets go of the pipes above first.
  void ClearUpper() { upper_ = nullptr; }
  // A virtual socket's link to its multiplexor, which carries many sockets
  // and keeps no link back up; transport and info come from it as in a bind.
  void LinkToMultiplexor(DataPipe* multiplexor);

 private:
  friend class PipeTimerWheel;

  void BindSteps(DataPipe* lower);
  void PropagateFromLower(DataPipe* lower);
  void Unbind(bool networkThread);
  void ReleaseStepNT();
  DataPipe* ActivityOwner();
  const DataPipe* ActivityOwner() const;
  // The first pipe below with an activity record of its own, or null.
  DataPipe* NearestLowerRecord() const;

  DataPipe* upper_ = nullptr;
  DataPipe* lower_ = nullptr;
  SocketPipe::WriteContinue nextWrite_;
  ConnectionPool* pool_;
  bool startPosted_ = false;
  bool started_ = false;
  bool released_ = false;
  bool gracefulClosing_ = true;
  bool errorLinesThrottled_ = false;
  char direction_ = 'c';
  TRANSPORT transport_ = TRANSPORT::UNKNOWN;
  // Read by the core thread without a lock.
  std::atomic<State> state_{kInitial};
  int64_t lastActivity_ = 0;
  bool ownRecord_ = false;
  DataPipe* activityLink_ = nullptr;
  bool linked_ = false;
  int64_t timeout_ = 0;
  bool armed_ = false;
  // Set once closed, and outlives the pipe for what it posted.
  std::shared_ptr<std::atomic<bool>> closedMark_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DataPipeInfo> info_;
  DataPipeError error_;
};

// The bottom of a chain: CloseMT stops here.
class TerminalDataPipe : public DataPipe {
 public:
  using DataPipe::DataPipe;
  ~TerminalDataPipe() override = default;
  void CloseMT(DataPipe* upper) override;
  // An activity record of its own at the pool's current second; fatal when
  // the pipe already has a record or a link. Socket ends call it in their
  // constructors.
  void StartActivityClock();
};
