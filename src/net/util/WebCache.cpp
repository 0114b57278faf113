/*
 * Keeps web UI sessions in one mutex-guarded registry and carries core callbacks to the requests
 * that wait for them. GetSession enters through Find, which looks in the full list, then in the
 * guest groups, and makes a new guest last. Subscribe parks a request and has the core thread
 * register the session; from then on SendCallback queues events, and DeliverAllEvents turns queue
 * and parked requests into replies. Functions that drop sessions or requests first move them into
 * a local declared before the lock, so the release happens with the registry mutex free. Code
 * running under that mutex reads session fields directly, because the public getters lock it
 * again.
 */
#include "net/util/WebCache.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "api/Listener.h"
#include "core/CoreLock.h"
#include "core/Settings.h"
#include "core/SyncThreadMessage.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/Base64.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/posix/RandomSource.h"

namespace WebCache {

namespace {

// With 10 full sessions and 10 groups of 5 guests, the lists hold at most 60 sessions; one taken
// out lives on only while somebody else still refers to it.
constexpr size_t kFullCapacity = 10;
constexpr size_t kGroupCapacity = 5;
constexpr size_t kGroupLimit = 10;
constexpr uint64_t kGuestLifetime = 600;
// In seconds, 14 * 86400. It counts from creation, so neither use nor promotion extends it.
constexpr uint64_t kFullLifetime = 1209600;
// The guest groups are swept when a look-up comes this long after the last
// sweep.
constexpr int64_t kPurgeInterval = 300;

// Null stands for the system clock. Atomic, because Now() is called from both the service and the
// core thread.
std::atomic<Clock> clockSource{nullptr};

int64_t SystemTime() {
  return static_cast<int64_t>(time(nullptr));
}

// Destroys the session it holds on the core thread, or where it is deleted
// when the core thread refuses it (there is none, or it stops).
template <typename T>
class DeleteObjectThreadMessage final : public SyncThreadMessage {
 public:
  explicit DeleteObjectThreadMessage(T* object) : object_(object) {
    if (object == nullptr) ASSERT_FAILED();
  }
  void Run() override { object_.reset(); }

 private:
  // Owning the session here covers both endings: Run resets it on the core thread, and a message
  // destroyed without being run takes the session with it.
  std::unique_ptr<T> object_;
};

// The deleter of every session's shared pointer, so it runs on whichever thread drops the last
// reference.
void PostSessionDeletion(WebUISession* session) {
  PostToMessageThread(std::make_unique<DeleteObjectThreadMessage<WebUISession>>(session));
}

// The session needs its own deleter, which std::make_shared cannot take. Being held by a shared
// pointer is also what makes weak_from_this in Subscribe work.
std::shared_ptr<WebUISession> MakeSession(const WebUIGuid& id) {
  return std::shared_ptr<WebUISession>(new WebUISession(id), PostSessionDeletion);
}

}  // namespace

// Sessions taken out of the lists under the registry mutex. Declared before
// the lock, it outlives it: once the mutex is free their waiting requests are
// let go (nobody will answer them now, and a request must not keep a removed
// session's connection open), then the last references drop and the
// sessions' deletions are posted.
class Removed {
 public:
  Removed() = default;
  Removed(const Removed&) = delete;
  Removed& operator=(const Removed&) = delete;
  ~Removed() {
    // ReleaseWaiting locks the registry mutex, which is not recursive, so this destructor must not
    // run while its thread holds that mutex.
    for (const auto& session : sessions_) session->ReleaseWaiting();
  }
  // The session must not be null: the destructor calls each one held here.
  void push_back(std::shared_ptr<WebUISession> session) { sessions_.push_back(std::move(session)); }

 private:
  std::vector<std::shared_ptr<WebUISession>> sessions_;
};

void SetClock(Clock clock) {
  clockSource.store(clock);
}

int64_t Now() {
  // Loaded once into a local, so that a SetClock(nullptr) between the test and the call cannot
  // lead to a call through null.
  const Clock clock = clockSource.load();
  return clock != nullptr ? clock() : SystemTime();
}

// A bounded list of sessions, most recently used first.
struct SessionList {
  explicit SessionList(size_t limit) : capacity(limit) {}

  // Makes room by dropping the least recently used, then puts session first.
  void PushFront(std::shared_ptr<WebUISession> session, Removed& removed) {
    // With capacity 5 and five sessions held, the back one goes and the new one makes five again.
    // The capacity must be at least 1: with 0 the loop would go on to an empty list.
    while (sessions.size() >= capacity) {
      removed.push_back(std::move(sessions.back()));
      sessions.pop_back();
    }
    sessions.push_front(std::move(session));
  }

  std::deque<std::shared_ptr<WebUISession>> sessions;
  size_t capacity;
};

// The guest sessions of one client address (its 16 bytes; port and family
// play no part).
struct WebUIGuestSessions : SessionList {
  explicit WebUIGuestSessions(const SockAddr& address)
      : SessionList(kGroupCapacity), client(address) {}
  SockAddr client;
};

// The process-wide registry. Made on first use and never destroyed, so that
// no session outlives the core's listener lists at process exit.
struct Registry {
  static Registry& Get() {
    // A function-local static, so two threads arriving first together still make one registry. Its
    // construction calls Now(), which must therefore not use the registry.
    static Registry* registry = new Registry();
    return *registry;
  }

  std::shared_ptr<WebUISession> Find(WebUIGuid* id, bool create, const SockAddr* client,
                                     Removed& removed);
  std::shared_ptr<WebUISession> TakeGuestSession(const WebUIGuid& id, int64_t now,
                                                 Removed& removed);
  void AddGuestSession(const SockAddr& client, std::shared_ptr<WebUISession> session,
                       Removed& removed);
  void PurgeExpiredGuests(int64_t now, Removed& removed);
  // Moves the expired sessions of list into removed, keeping the others' order.
  static void RemoveExpired(std::deque<std::shared_ptr<WebUISession>>& list, int64_t now,
                            Removed& removed);

  std::mutex mutex;
  SessionList full{kFullCapacity};
  // Most recently used first.
  std::deque<std::unique_ptr<WebUIGuestSessions>> guests;
  int64_t lastPurge = Now();
};

namespace {

void MoveToFront(std::deque<std::shared_ptr<WebUISession>>& list,
                 std::deque<std::shared_ptr<WebUISession>>::iterator it) {
  // Past this point the pointer is moved out before the erase, and the erase before the push,
  // since either change to the deque invalidates the iterator.
  if (it == list.begin()) return;
  std::shared_ptr<WebUISession> session = std::move(*it);
  list.erase(it);
  list.push_front(std::move(session));
}

}  // namespace

// Called with the registry mutex held. Whatever it drops goes into removed, which the caller lets
// go after unlocking.
std::shared_ptr<WebUISession> Registry::Find(WebUIGuid* id, bool create, const SockAddr* client,
                                             Removed& removed) {
  const int64_t now = Now();
  // Sweeps from 300 seconds on: with lastPurge 1000, a look-up at 1299 does not sweep and one at
  // 1300 does. If the clock goes back the difference is negative, and no sweep runs until it
  // catches up.
  if (now - lastPurge > kPurgeInterval - 1) {
    lastPurge = now;
    PurgeExpiredGuests(now, removed);
  }
  WebUIGuid newId;
  if (id != nullptr && !id->IsEmpty()) {
    // A found guest may have to join the client's group, so a look-up without a client ends here,
    // even for an id in the full list.
    if (client == nullptr) return nullptr;
    auto& sessions = full.sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
      // Expiry is tested before the id, so an expired session is never returned, even to its own
      // id. The walk ends at the match; expired sessions behind it stay until a later look-up
      // passes them.
      if ((*it)->IsExpired(now)) {
        removed.push_back(std::move(*it));
        it = sessions.erase(it);
        continue;
      }
      if ((*it)->GetId() == *id) {
        // Copied before MoveToFront, which leaves the iterator invalid.
        std::shared_ptr<WebUISession> found = *it;
        found->lastUsed_ = now;
        MoveToFront(sessions, it);
        return found;
      }
      ++it;
    }
    // The guest is out of its group at this point and must go back into one of the two lists, or
    // the registry loses it.
    if (std::shared_ptr<WebUISession> guest = TakeGuestSession(*id, now, removed)) {
      if ((guest->flags_ & WebUISession::kUnconfirmed) != 0) {
        AddGuestSession(*client, guest, removed);
      } else {
        // Clearing the flag also changes the lifetime IsExpired applies: a guest created at 1000
        // would end at 1600, but once promoted it ends at 1210600.
        guest->flags_ &= ~WebUISession::kGuest;
        full.PushFront(guest, removed);
      }
      return guest;
    }
    // An unknown id is never taken over for the new session: a fresh one is generated and handed
    // back through id, so a caller cannot choose a session's id.
    if (!create || !newId.Generate()) return nullptr;
    *id = newId;
  } else {
    // An empty id is treated like a null one, except that the new id is written back to it.
    if (client == nullptr || !create || !newId.Generate()) return nullptr;
    if (id != nullptr) *id = newId;
  }
  std::shared_ptr<WebUISession> session = MakeSession(newId);
  session->remoteAddress_ = *client;
  session->localAddress_ = *client;
  AddGuestSession(*client, session, removed);
  return session;
}

// Searches every group, whatever address the caller has, and takes the match out of its group. The
// group moves to the front as just used, or goes if that was its last session. A group emptied
// only by expiry during the walk stays until the next sweep.
std::shared_ptr<WebUISession> Registry::TakeGuestSession(const WebUIGuid& id, int64_t now,
                                                         Removed& removed) {
  for (auto group = guests.begin(); group != guests.end(); ++group) {
    auto& sessions = (*group)->sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if ((*it)->IsExpired(now)) {
        removed.push_back(std::move(*it));
        it = sessions.erase(it);
        continue;
      }
      if ((*it)->GetId() != id) {
        ++it;
        continue;
      }
      std::shared_ptr<WebUISession> found = std::move(*it);
      sessions.erase(it);
      if (sessions.empty()) {
        // Destroys the group that the sessions reference points into, so nothing may use that
        // reference afterwards.
        guests.erase(group);
      } else if (group != guests.begin()) {
        std::unique_ptr<WebUIGuestSessions> moved = std::move(*group);
        guests.erase(group);
        guests.push_front(std::move(moved));
      }
      return found;
    }
  }
  return nullptr;
}

// Puts the session first in its client's group and that group first among the groups, so the back
// group is the least recently used one.
void Registry::AddGuestSession(const SockAddr& client, std::shared_ptr<WebUISession> session,
                               Removed& removed) {
  for (auto group = guests.begin(); group != guests.end(); ++group) {
    if ((*group)->client.CompareAddressBytes(client) != 0) continue;
    if (group != guests.begin()) {
      std::unique_ptr<WebUIGuestSessions> moved = std::move(*group);
      guests.erase(group);
      guests.push_front(std::move(moved));
    }
    guests.front()->PushFront(std::move(session), removed);
    return;
  }
  while (guests.size() >= kGroupLimit) {
    // The sessions are moved out before their group is destroyed, so that their last references
    // drop after the mutex is free, not here under it.
    for (auto& dropped : guests.back()->sessions) removed.push_back(std::move(dropped));
    guests.pop_back();
  }
  guests.push_front(std::make_unique<WebUIGuestSessions>(client));
  guests.front()->PushFront(std::move(session), removed);
}

void Registry::RemoveExpired(std::deque<std::shared_ptr<WebUISession>>& list, int64_t now,
                             Removed& removed) {
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->IsExpired(now)) {
      removed.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

// Sweeps only the guest groups, erasing those left empty. Expired full sessions go when Find walks
// past them.
void Registry::PurgeExpiredGuests(int64_t now, Removed& removed) {
  for (auto group = guests.begin(); group != guests.end();) {
    RemoveExpired((*group)->sessions, now, removed);
    if ((*group)->sessions.empty()) {
      group = guests.erase(group);
    } else {
      ++group;
    }
  }
}

// Registers a session that began to listen as a core listener, on the core
// thread; a session gone or stopped meanwhile is left alone.
class SubscribeToSyncCoreEventMessage final : public SyncThreadMessage {
 public:
  // Held weakly, so that a message still queued does not keep a removed session alive.
  explicit SubscribeToSyncCoreEventMessage(std::weak_ptr<WebUISession> session)
      : session_(std::move(session)) {}
  void Run() override {
    std::shared_ptr<WebUISession> session = session_.lock();
    if (session && session->IsListening()) {
      Listener<SyncCoreListener*>(session.get(), "WebCache").Register();
    }
  }

 private:
  std::weak_ptr<WebUISession> session_;
};

// Runs under the registry mutex when Find makes a session, so it must not lock it. lastUsed_ may
// copy created_ because created_ is declared, and so initialized, first.
WebUISession::WebUISession(const WebUIGuid& id)
    : id_(id),
      created_(Now()),
      lastUsed_(created_),
      remoteAddress_(SockAddr::Any(false)),
      localAddress_(SockAddr::Any(false)) {}

WebUISession::~WebUISession() {
  // Unregistered whether or not it still listens: a registration may have
  // run after the idle check stopped it.
  if (listening_.load()) AssertCoreLockHeld();
  Listener<SyncCoreListener*>::Unregister(this);
  listening_.store(false);
  FreeEvents();
  // Unlike a plain memset before the memory is freed, this wipe is not optimized away.
  OPENSSL_cleanse(tokenSecret_, sizeof(tokenSecret_));
}

// Locks the registry mutex, so neither this nor IsGuest may be called with it held; code under the
// mutex reads flags_ itself.
uint8_t WebUISession::GetFlags() const {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  return flags_;
}

void WebUISession::Confirm() {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  flags_ &= ~kUnconfirmed;
}

// All three change under one lock, so that no reader sees a new address beside another
// connection's user agent.
void WebUISession::SetClient(const SockAddr& remote, const SockAddr& local,
                             std::string_view userAgent) {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  remoteAddress_ = remote;
  localAddress_ = local;
  userAgent_.assign(userAgent);
}

SockAddr WebUISession::GetRemoteAddress() const {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  return remoteAddress_;
}

std::string WebUISession::GetUserAgent() const {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  return userAgent_;
}

bool WebUISession::IsExpired(int64_t now) const {
  // Unsigned, so that a creation time after now (the clock went back) is a
  // huge age.
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(created_);
  // A guest created at 1000 is alive at 1599 (age 599) and expired at 1600 (age 600).
  return age >= ((flags_ & kGuest) != 0 ? kGuestLifetime : kFullLifetime);
}

namespace {

// SHA-1 of the token's secret, nonce and time.
bool TokenDigest(const uint8_t* secret, const uint8_t* nonceAndTime, uint8_t* digest) {
  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  if (sha1->GetDigestSize() != 20) return false;
  // Hashes 48 bytes: the 20 of the secret, then 28 read in one run, so the time must directly
  // follow the nonce in the caller's buffer.
  sha1->Update(secret, WebUISession::kTokenSecretSize)
      .Update(nonceAndTime, WebUISession::kTokenNonceSize + 8);
  return sha1->Final(digest, 20);
}

}  // namespace

// Lays the token out as digest in bytes 0 to 19, nonce in 20 to 39 and time in 40 to 47. Secret
// and nonce are drawn once per session and copied out, so hashing and encoding run without the
// mutex.
std::string WebUISession::GenerateToken() {
  uint8_t token[kTokenBytes];
  uint8_t secret[kTokenSecretSize];
  {
    std::lock_guard<std::mutex> lock(Registry::Get().mutex);
    if ((flags_ & kTokenSecretPresent) == 0) {
      // The flag is set only after a successful draw, so a failure leaves it clear and the next
      // call draws again.
      if (!SecureRandomBytes(tokenSecret_, sizeof(tokenSecret_))) return std::string();
      flags_ |= kTokenSecretPresent;
    }
    if ((flags_ & kTokenNoncePresent) == 0) {
      if (!SecureRandomBytes(tokenNonce_, sizeof(tokenNonce_))) return std::string();
      flags_ |= kTokenNoncePresent;
    }
    memcpy(secret, tokenSecret_, sizeof(secret));
    memcpy(token + 20, tokenNonce_, kTokenNonceSize);
  }
  const uint64_t now = static_cast<uint64_t>(Now());
  // Lowest byte first, whatever the machine's byte order: a time of 258 gives 2 in byte 40, 1 in
  // byte 41 and 0 in the rest. ValidateToken reads it back the same way.
  for (int i = 0; i < 8; ++i) token[40 + i] = static_cast<uint8_t>(now >> (8 * i));
  const bool made = TokenDigest(secret, token + 20, token);
  OPENSSL_cleanse(secret, sizeof(secret));
  if (!made) return std::string();
  size_t length = 0;
  // 48 bytes are a multiple of 3, so they become exactly 64 characters. The text is a heap buffer
  // that has to be released with free.
  char* text = EncodeBase64(token, sizeof(token), &length, false, true);
  if (text == nullptr) return std::string();
  std::string result(text, length);
  free(text);
  return result;
}

// When no token could be made, the page is still built, as the prefix followed directly by the
// suffix.
ByteVector WebUISession::MakeTokenPage(std::string_view prefix, std::string_view suffix) {
  const std::string token = GenerateToken();
  ByteVector page;
  page.reserve(prefix.size() + token.size() + suffix.size());
  page.insert(page.end(), prefix.begin(), prefix.end());
  page.insert(page.end(), token.begin(), token.end());
  page.insert(page.end(), suffix.begin(), suffix.end());
  return page;
}

bool WebUISession::ValidateToken(std::string_view text) const {
  uint8_t secret[kTokenSecretSize];
  uint8_t nonce[kTokenNonceSize];
  uint8_t flags;
  {
    std::lock_guard<std::mutex> lock(Registry::Get().mutex);
    flags = flags_;
    memcpy(secret, tokenSecret_, sizeof(secret));
    memcpy(nonce, tokenNonce_, sizeof(nonce));
  }
  bool valid = false;
  // Room for any text of up to twice a token's length, so that every longer
  // or shorter one fails on its decoded size alone.
  uint8_t token[2 * kTokenLength];
  uint8_t digest[20];
  // The order matters: a session that never made a token accepts none, the text must decode to
  // exactly 48 bytes, and only then is the digest computed from the decoded bytes. At most 128
  // characters are decoded, giving at most 96 bytes for the 128-byte buffer.
  if ((flags & kTokenSecretPresent) != 0 && text.size() <= 2 * kTokenLength &&
      DecodeBase64ToBuffer(token, sizeof(token), text.data(), text.size()) ==
          static_cast<int32_t>(kTokenBytes) &&
      TokenDigest(secret, token + 20, digest) &&
      CRYPTO_memcmp(digest, token, sizeof(digest)) == 0) {
    // The time is used only after the digest matched, which ties it to the session's secret. Read
    // from the highest byte down, bytes 2, 1, 0 and so on give 258 again.
    uint64_t madeBits = 0;
    for (int i = 7; i >= 0; --i) madeBits = (madeBits << 8) | token[40 + i];
    const auto made = static_cast<int64_t>(madeBits);
    // The session's own nonce makes age irrelevant. With another nonce the limit is inclusive: a
    // token made at 1000 passes at 2800 and fails at 2801.
    valid = ((flags & kTokenNoncePresent) != 0 &&
             CRYPTO_memcmp(nonce, token + 20, sizeof(nonce)) == 0) ||
            Now() - made <= kTokenLifetime;
  }
  OPENSSL_cleanse(secret, sizeof(secret));
  return valid;
}

// Only queues; the service thread picks the event up on its next DeliverAllEvents. The registry
// mutex is not taken here, so the core thread does not wait for look-ups.
bool WebUISession::SendCallback(int32_t id, const std::string& value, bool /*canDeferred*/) {
  AssertCoreLockHeld();
  std::lock_guard<std::recursive_mutex> settings(SettingsLock());
  const bool listening = listening_.load();
  LogDebug(LogCategory::kLocalApi, "WebUISession call callback %d, ListeningSyncEvents = %d", id,
           listening ? 1 : 0);
  if (!listening) return false;
  UIEvent event{id, value, Now()};
  std::lock_guard<std::recursive_mutex> lock(eventsMutex_);
  while (events_.size() >= kEventLimit) events_.pop_back();
  // The front is the newest, so dropping from the back loses the oldest, and DeliverEvents reads
  // from the back to send in order of arrival.
  events_.push_front(std::move(event));
  return true;
}

SYNC_ERROR WebUISession::Subscribe(std::shared_ptr<EventsRequest> request) {
  std::vector<std::shared_ptr<EventsRequest>> refused;
  size_t waiting = 0;
  bool subscribe = false;
  {
    std::lock_guard<std::mutex> lock(Registry::Get().mutex);
    if ((flags_ & kGuest) != 0) return SE_WU_CONNECTION_NOT_INITIALIZED;
    // With five waiting, the oldest is taken out and the new request makes five again.
    while (waiting_.size() >= kWaitingLimit) {
      refused.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    waiting_.push_back(std::move(request));
    waiting = waiting_.size();
    // The idle time CheckIdleListeners measures starts at the latest Subscribe, not when the
    // request is answered.
    lastPoll_ = Now();
    // Only the call that turns the flag from false to true posts a registration; later polls find
    // it set. It is set before posting because the message registers only a session that listens.
    subscribe = !listening_.exchange(true);
  }
  // Answered after the mutex is released, since a request's own code runs here.
  for (const auto& oldest : refused) oldest->RejectTooManyConnections();
  if (subscribe) {
    PostToMessageThread(std::make_unique<SubscribeToSyncCoreEventMessage>(weak_from_this()));
    LogDebug(LogCategory::kLocalApi, "****** WebUI Added as listener: %p (count=%z)", this,
             static_cast<uint64_t>(waiting));
  }
  return SE_NO_ERROR;
}

// Holds both mutexes, registry first, while it takes the queue and the requests, so that an event
// or request arriving meanwhile waits whole for the next round.
void WebUISession::DeliverEvents() {
  std::deque<std::shared_ptr<EventsRequest>> answered;
  std::string json;
  {
    std::lock_guard<std::mutex> lock(Registry::Get().mutex);
    std::lock_guard<std::recursive_mutex> events(eventsMutex_);
    // Events without a request stay queued, and requests without an event keep waiting.
    if (waiting_.empty() || events_.empty()) return;
    BencEntity reply(BENC_DICT);
    BencEntity* list = reply.InsertList("value");
    while (!events_.empty()) {
      // A reference into the queue, so the event is popped only after its fields have been written
      // to the reply.
      const UIEvent& event = events_.back();
      BencodedDict* item = list->AppendDict();
      item->InsertInt("id", event.id);
      item->InsertString("value", event.value.c_str());
      item->InsertInt64("time", event.time);
      events_.pop_back();
    }
    json = reply.ToJson();
    answered.swap(waiting_);
  }
  // Every request taken gets the same text with all the events, not a share of them.
  for (const auto& request : answered) request->SendEvents(json);
}

size_t WebUISession::QueuedEventCount() const {
  std::lock_guard<std::recursive_mutex> lock(eventsMutex_);
  return events_.size();
}

size_t WebUISession::WaitingCount() const {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  return waiting_.size();
}

// Leaves the waiting requests alone and does not lock the registry mutex, which CheckIdleListeners
// holds when it calls this. A later Subscribe can start the session listening again.
void WebUISession::StopListening() {
  FreeEvents();
  AssertCoreLockHeld();
  Listener<SyncCoreListener*>::Unregister(this);
  listening_.store(false);
}

void WebUISession::ReleaseWaiting() {
  // Declared before the lock, so the requests are destroyed after the mutex is free.
  std::deque<std::shared_ptr<EventsRequest>> released;
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  released.swap(waiting_);
}

void WebUISession::FreeEvents() {
  std::lock_guard<std::recursive_mutex> lock(eventsMutex_);
  events_.clear();
}

std::shared_ptr<WebUISession> GetSession(WebUIGuid* id, bool create, const SockAddr* client) {
  Registry& registry = Registry::Get();
  // Must stay above the lock: locals are destroyed in reverse order, so the mutex is freed before
  // this one releases its sessions.
  Removed removed;
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.Find(id, create, client, removed);
}

// Copies the listening sessions under the mutex and delivers without it, because DeliverEvents
// locks it itself. The copies keep alive a session removed in between. Guests are not looked at,
// as Subscribe refuses them.
void DeliverAllEvents() {
  std::vector<std::shared_ptr<WebUISession>> listening;
  {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& session : registry.full.sessions) {
      if (session->IsListening()) listening.push_back(session);
    }
  }
  for (const auto& session : listening) session->DeliverEvents();
}

void CheckIdleListeners() {
  AssertCoreLockHeld();
  Registry& registry = Registry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const int64_t now = Now();
  auto check = [&](const std::shared_ptr<WebUISession>& session) {
    // Reads waiting_ directly, since WaitingCount would lock the mutex already held. With a last
    // poll at 1000, the session still listens at 1030 and is stopped at 1031.
    if (session->waiting_.empty() && session->IsListening() &&
        now - session->lastPoll_ > WebUISession::kIdleSeconds) {
      session->StopListening();
    }
  };
  for (const auto& session : registry.full.sessions) check(session);
  for (const auto& group : registry.guests) {
    for (const auto& session : group->sessions) check(session);
  }
}

void ReleaseAllWaiting() {
  Registry& registry = Registry::Get();
  // Outlives the lock, so the requests are let go after it. The sessions themselves stay in their
  // lists and keep listening.
  std::vector<std::shared_ptr<EventsRequest>> released;
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto release = [&](const std::shared_ptr<WebUISession>& session) {
    for (auto& request : session->waiting_) released.push_back(std::move(request));
    session->waiting_.clear();
  };
  for (const auto& session : registry.full.sessions) release(session);
  for (const auto& group : registry.guests) {
    for (const auto& session : group->sessions) release(session);
  }
}

void RemoveAll() {
  Registry& registry = Registry::Get();
  Removed removed;
  // Takes the groups out of the registry whole. By the time it is destroyed its sessions have
  // moved to removed, leaving only null pointers.
  std::deque<std::unique_ptr<WebUIGuestSessions>> groups;
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto& session : registry.full.sessions) removed.push_back(std::move(session));
  registry.full.sessions.clear();
  groups.swap(registry.guests);
  for (auto& group : groups) {
    for (auto& session : group->sessions) removed.push_back(std::move(session));
  }
  // The sweep interval starts anew, as in a registry just made.
  registry.lastPurge = Now();
}

// Like the guest counts, this includes expired sessions that no look-up or sweep has taken out
// yet.
size_t FullSessionCount() {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  return Registry::Get().full.sessions.size();
}

size_t GuestGroupCount() {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  return Registry::Get().guests.size();
}

size_t GuestSessionCount() {
  std::lock_guard<std::mutex> lock(Registry::Get().mutex);
  size_t count = 0;
  for (const auto& group : Registry::Get().guests) count += group->sessions.size();
  return count;
}

}  // namespace WebCache
