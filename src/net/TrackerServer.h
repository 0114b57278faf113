#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "core/RepeatedTask.h"
#include "core/SyncError.h"
#include "logging/LogThrottle.h"
#include "net/SyncMessageSocket.h"
#include "net/TrackerAddress.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"

class BencEntity;
class BencodedDict;
class RunContext;

namespace Tracker {

// The agent's link to one tracker, named by an IPv4 and an IPv6 address
// (either may be the any-address). Up to four connections run at once, one
// per slot: 0 uTP over IPv4, 1 uTP over IPv6, 2 TCP over IPv6, 3 TCP over
// IPv4, a lower slot being better. The server keeps the best one that works,
// drops the worse ones once a better one has answered, fails a connection
// whose request stays unanswered for 30 seconds, sends keep-alives and
// retries. Its state and every received dictionary go to its listener.
//
// Core thread only; its sockets live on their pools' network threads and are
// started and released through the pipes' own posts.
class Server : public std::enable_shared_from_this<Server>, public SyncMessageSocket::Listener {
 public:
  static constexpr int kSlotCount = 4;
  static constexpr int kNoSlot = 4;
  enum State : int { kInitial = 0, kConnecting = 1, kConnected = 2, kFailed = 3 };
  // A request unanswered for longer than this fails its connection.
  static constexpr int64_t kAnswerSeconds = 30;
  // A connection that sent nothing for longer than this sends a keep-alive.
  static constexpr int64_t kKeepAliveSeconds = 20;
  static constexpr int64_t kRetrySeconds = 2;

  struct SlotStatus {
    int state = kInitial;
    SYNC_ERROR error = SE_NO_ERROR;
    std::string errorText;
    // Wall-clock second of the last change.
    int64_t since = 0;
    // Monotonic second of the first request still unanswered; 0 when none.
    int64_t awaiting = 0;

    void SetConnecting();
    void SetConnected() { state = kConnected; }
    void SetFailed();
    void SetNotResponding();
    // Code 0 is a close by the tracker.
    void SetClosed(SYNC_ERROR code, const std::string& text);
    void SetReplied();
    void Reset();
    bool CanConnect() const { return state == kInitial || state == kFailed; }
    // A retry of a failed slot counts as failed until it connects.
    bool HasFailed() const {
      return state == kFailed || (state == kConnecting && error != SE_NO_ERROR);
    }
  };

  // Implemented by the controller; core thread.
  class IListener {
   public:
    virtual void OnServerMessage(const std::shared_ptr<Server>& server,
                                 const BencEntity& dictionary) = 0;
    // slot is kNoSlot when the state names no particular slot.
    virtual void OnServerStateChanged(const std::shared_ptr<Server>& server, int state,
                                      int slot) = 0;
    // The process-wide slot that a connecting pass tries first.
    virtual const int* GetPreferredSlot() = 0;

   protected:
    ~IListener() = default;
  };

  // period: seconds between two upgrade passes.
  Server(std::shared_ptr<RunContext> runContext, IListener* listener, int64_t period,
         const SockAddr& ipv4, const SockAddr& ipv6);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One connecting pass; nothing once a slot has answered.
  void StartConnecting();
  // Logs and sends the dictionary on the slot, which must hold a socket.
  void SendToSlot(int slot, const BencEntity& dictionary);

  // UNKNOWN unless connected; else that of the answering slot, or of the
  // best slot when none has answered.
  TRANSPORT GetTransport() const;
  // 2 or 28 for the answering (else the best) slot, 0 for none.
  uint8_t GetAddressFamily() const;
  bool IsConnected() const { return state_ == kConnected; }
  // Adds {"<address>": {"TCP": {"t", "error", "msg"}, "uTP": {...}}} for
  // each of the two addresses that is set.
  void GetStatus(BencodedDict& status) const;
  // Every slot whose error is not 0, keyed by slot number.
  std::map<int32_t, ErrorInfo> CollectErrors() const;

  TrackerAddress GetAddressPair() const { return TrackerAddress{ipv4_, ipv6_}; }
  int GetState() const { return state_; }
  int GetBestSlot() const { return bestSlot_; }
  int GetAnsweringSlot() const { return answeringSlot_; }
  const SlotStatus& GetSlotStatus(int slot) const { return slots_[slot]; }
  bool HasSocket(int slot) const { return sockets_[slot] != nullptr; }

  // The keep-alive pass (every second once a slot has connected) and the
  // upgrade pass (every period).
  void KeepAliveTick();
  void UpgradeTick();

  void OnSocketConnected(SyncMessageSocket* socket) override;
  void OnSocketMessage(SyncMessageSocket* socket, ByteVectorArenaAdapter&& message) override;
  void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) override;

 protected:
  using SocketPtr = std::shared_ptr<SyncMessageSocket>;
  struct Attempt {
    SocketPtr socket;
    // False when the address is unset or the slot is disabled.
    bool attempted = false;
  };

  // A new, unstarted message socket over a connection to address for slot,
  // or none (attempted: the pool is not running).
  virtual Attempt Connect(const SockAddr& address, int slot);
  // A connection dropped because a better slot answered.
  virtual void OnConnectionDropped(SyncMessageSocket*) {}
  bool IsSlotEnabled(int slot) const;
  // The address is set and the slot enabled: Connect would try.
  bool CanAttempt(const SockAddr& address, int slot) const;
  const SockAddr& AddressOfSlot(int slot) const;
  static const char* TransportNameOfSlot(int slot);
  // Wraps a socket in the pointer whose release deletes the pipe.
  static SocketPtr Hold(SyncMessageSocket* socket);

  // The core thread's tasks; a test drives them through their OnTick.
  std::shared_ptr<Timer<void()>> retryTimer_;
  std::shared_ptr<RepeatedTask<void()>> keepAliveTask_;
  std::shared_ptr<RepeatedTask<void()>> upgradeTask_;

 private:
  void EnsureSlot(int slot);
  int SlotOf(const SyncMessageSocket* socket) const;
  // The next higher slot in state connected after slot, else kNoSlot.
  int NextConnectedAfter(int slot) const;
  void AdvanceMarkersPast(int slot);
  void ReleaseSocket(int slot);
  void SetState(int state, int slot);
  // False when the slot failed its test and lost its socket.
  bool CheckSlot(int slot);
  // Takes the reply off the slot's awaited requests; a cut reply without
  // its share gets that of the request it answers.
  void MatchAnswer(int slot, BencEntity& reply, bool cut);

  std::shared_ptr<RunContext> runContext_;
  SockAddr ipv4_;
  SockAddr ipv6_;
  IListener* listener_;
  int state_ = kInitial;
  std::array<SocketPtr, kSlotCount> sockets_;
  std::array<SlotStatus, kSlotCount> slots_;
  std::array<std::deque<std::string>, kSlotCount> asked_;
  int bestSlot_ = kNoSlot;
  int answeringSlot_ = kNoSlot;
  bool retryPreferredFirst_ = true;
  // A tracker can send any number of bad frames: they share a line a second.
  LogThrottle corruptLine_;
};

}  // namespace Tracker
