#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/SyncError.h"
#include "gui/SyncUIEventCallbackListener.h"
#include "net/util/SockAddr.h"
#include "net/util/WebUIGuid.h"
#include "util/ByteVector.h"

// The web UI sessions: the process-wide registry that finds, creates,
// promotes, evicts and expires them, their request tokens, and their queues
// of numbered UI callbacks that waiting events requests (long polls) take.
//
// A new session is an unconfirmed guest in its client address's group (at
// most 5 sessions a group, 10 groups, least recently used dropped first),
// lives 10 minutes and receives no events. Its creating request confirms it;
// the next look-up by id promotes it to the full list (at most 10, most
// recently used first), where it lives 14 days from its creation.
//
// Threads. The service network thread looks sessions up, subscribes waiting
// requests and delivers events; the core thread queues callbacks
// (SendCallback) and runs the idle check. One registry mutex guards the lists,
// every session's registry fields and its waiting requests; it is taken after
// the CoreLock and the settings lock, and never held while a request is
// answered or a session destroyed. A session's own recursive mutex guards its
// event queue and is taken after the registry mutex. Sessions are held by
// shared pointer, so a request keeps its session while a removal drops it; the
// last reference hands the session to the core thread, which destroys it.
namespace WebCache {

// The seconds clock of the registry, the tokens and the event queues: time(2)
// unless a test sets its own (nullptr restores time(2)). Any thread.
using Clock = int64_t (*)();
void SetClock(Clock clock);
int64_t Now();

// One queued callback.
struct UIEvent {
  int32_t id = 0;
  std::string value;
  int64_t time = 0;
};

// A waiting events request as the sessions answer it: with the JSON text of
// the events (HTTP 200, "application/json; charset=utf-8") or with the
// server's too-many-connections refusal. Called on the service thread.
class EventsRequest {
 public:
  virtual ~EventsRequest() = default;
  virtual void SendEvents(const std::string& json) = 0;
  virtual void RejectTooManyConnections() = 0;
};

class WebUISession final : public SyncUIEventCallbackListener,
                           public std::enable_shared_from_this<WebUISession> {
 public:
  enum Flag : uint8_t {
    kTokenSecretPresent = 1,
    kTokenNoncePresent = 2,
    kUnconfirmed = 4,
    kGuest = 8,
  };
  static constexpr size_t kTokenSecretSize = 20;
  static constexpr size_t kTokenNonceSize = 20;
  // Digest (20), nonce (20) and time (8) in URL-safe Base64.
  static constexpr size_t kTokenBytes = 48;
  static constexpr size_t kTokenLength = 64;
  // A token whose nonce is not the session's is good this long.
  static constexpr int64_t kTokenLifetime = 1800;
  static constexpr size_t kEventLimit = 25;
  static constexpr size_t kWaitingLimit = 5;
  // A listening session without a waiting request stops after this long.
  static constexpr int64_t kIdleSeconds = 30;

  explicit WebUISession(const WebUIGuid& id);
  ~WebUISession() override;
  WebUISession(const WebUISession&) = delete;
  WebUISession& operator=(const WebUISession&) = delete;

  // The id never changes once made.
  const WebUIGuid& GetId() const { return id_; }
  uint8_t GetFlags() const;
  bool IsGuest() const { return (GetFlags() & kGuest) != 0; }
  // Clears the unconfirmed flag: the first look-up with create permission of
  // the request that made the session does so.
  void Confirm();
  // The request that found the session replaces the connection's addresses
  // and the client's "User-Agent" text.
  void SetClient(const SockAddr& remote, const SockAddr& local, std::string_view userAgent);
  SockAddr GetRemoteAddress() const;
  std::string GetUserAgent() const;

  // A request token: 64 characters, made from the session's secret and nonce
  // (drawn from the kernel's secure generator on first use) and the time.
  // Empty when the generator failed.
  std::string GenerateToken();
  // prefix, a new token, suffix.
  ByteVector MakeTokenPage(std::string_view prefix, std::string_view suffix);
  // True for a token this session made: with the session's nonce at any age,
  // with another nonce for 30 minutes. Digests compare in constant time.
  bool ValidateToken(std::string_view token) const;

  // Core thread, CoreLock held: queues the callback while the session
  // listens (the oldest dropped beyond 25) and answers whether it listens.
  bool SendCallback(int32_t id, const std::string& value, bool canDeferred) override;

  // Service thread: makes request wait for events. A guest session refuses
  // with SE_WU_CONNECTION_NOT_INITIALIZED and changes nothing; otherwise the
  // oldest waiting requests beyond 4 are refused, the request waits, and a
  // session not yet listening asks the core thread to register it. 0 when
  // the request waits.
  SYNC_ERROR Subscribe(std::shared_ptr<EventsRequest> request);
  // Service thread: answers every waiting request with all queued events,
  // when both are there.
  void DeliverEvents();

  bool IsListening() const { return listening_.load(); }
  size_t QueuedEventCount() const;
  size_t WaitingCount() const;

 private:
  friend struct Registry;
  friend class Removed;
  friend void CheckIdleListeners();
  friend void ReleaseAllWaiting();

  // Registry mutex held.
  bool IsExpired(int64_t now) const;
  // Core thread with the CoreLock: drops the queue and the registration.
  void StopListening();
  void FreeEvents();
  // Lets the waiting requests go unanswered (the session left the registry).
  void ReleaseWaiting();

  const WebUIGuid id_;
  // The fields below up to waiting_ are under the registry mutex.
  uint8_t flags_ = kUnconfirmed | kGuest;
  uint8_t tokenSecret_[kTokenSecretSize] = {};
  uint8_t tokenNonce_[kTokenNonceSize] = {};
  const int64_t created_;
  int64_t lastUsed_;
  SockAddr remoteAddress_;
  SockAddr localAddress_;
  std::string userAgent_;
  // Oldest first.
  std::deque<std::shared_ptr<EventsRequest>> waiting_;
  int64_t lastPoll_ = 0;

  // Newest first; under eventsMutex_.
  mutable std::recursive_mutex eventsMutex_;
  std::deque<UIEvent> events_;
  std::atomic<bool> listening_{false};
};

// The session with *id, or a new one. With id null: a new session for client
// when create is set, else null. With an id but no client: null. An id that
// no live session has gives null without create; with create, a new session
// whose id is written to *id. A found guest still unconfirmed moves into
// client's group; a found confirmed guest becomes a full session. Service
// thread (tests: any one thread at a time).
std::shared_ptr<WebUISession> GetSession(WebUIGuid* id, bool create, const SockAddr* client);

// Service thread, every pass of its loop: DeliverEvents of every listening
// full session.
void DeliverAllEvents();

// Core thread, once a second with the CoreLock: stops every listening
// session that nothing waits on and that has not been polled for more than 30
// seconds; its queued events are lost.
void CheckIdleListeners();

// Lets every session's waiting events requests go unanswered: the server
// closes, and a waiting request holds its connection. The service thread.
void ReleaseAllWaiting();

// Drops every session and group (process exit, tests).
void RemoveAll();

// For tests and diagnostics: the number of full sessions, of guest groups and
// of guest sessions in all groups.
size_t FullSessionCount();
size_t GuestGroupCount();
size_t GuestSessionCount();

}  // namespace WebCache
