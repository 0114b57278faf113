#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/util/CloudEnumeration.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudRequestsFor.h"
#include "cloud/util/CloudStorage.h"
#include "cloud/util/CloudUtil.h"
#include "core/CoreLock.h"
#include "core/SyncError.h"
#include "logging/Log.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpRequest.h"

// Per-provider hooks of CloudConnection, specialised beside each credentials
// type: KeyFromPath (the storage key of a folder path), ShouldRetry,
// OnCloudRequestThrottled, optionally OnTokenRefused (a 401 answer of a
// blocking request), the index of the provider that renews expired
// credentials (kRefreshProvider, -1 for none) and SendsBearerSecret (the
// credentials carry a token or secret that anyone who reads the request can
// use).
template <typename Credentials>
struct CloudConnectionTraits;

class BaseTransfer;

namespace CloudConnectionDetail {

inline constexpr int64_t kFirstPauseMs = 1000;
inline constexpr int64_t kLongestPauseMs = 16000;
inline constexpr int64_t kCoreThreadPauseMs = 1000;

// The pause after attempt, off the core thread: 1, 2, 4, 8, then 16 s.
inline int64_t PauseMs(int32_t attempt) {
  return attempt >= 4 ? kLongestPauseMs : std::min(kLongestPauseMs, kFirstPauseMs << attempt);
}

// Attempts at a request that the service answers itself with a refusal
// worth retrying (a 5xx, 408, 423, 429 or a provider's own): after these the
// refusal goes back to the caller, which retries that object on a back-off
// of its own, so that one object a service keeps refusing holds its caller's
// queue for seconds, not minutes. Exchanges the service never answered (a
// connection refused, reset or timed out), and refusals while the service
// refuses everything (ServiceAnswers), keep the connection's tries.
inline constexpr int32_t kRefusedTries = 3;
// The exchange's end is the service's own answer, not a transport fault.
inline bool AnsweredByService(int32_t status, SYNC_ERROR code) {
  return code == SE_NO_ERROR && status != 0;
}

// Tells an outage of a whole service from one object it refuses, per storage
// key: the service's own refusals (worth retrying) of kOutagePaths different
// request paths, with no other answer of the key between them, are an
// outage, and the next answer that is no such refusal ends it. One refused
// object, with the names it is written under, stays below that count, and
// the folder's other requests answered meanwhile start it again. While an
// outage stands a refusal keeps the connection's tries: nothing else gets
// through meanwhile, and the request in flight sees the service answer
// again. Any thread.
inline constexpr size_t kOutagePaths = 3;
class ServiceAnswers {
 public:
  // The service refused the attempt at path itself.
  void Refused(const std::string& key, const std::string& path);
  // The service answered an attempt of the key with no refusal: true, once,
  // when that ends an outage.
  bool Answered(const std::string& key);
  // The key's service refuses everything now.
  bool InOutage(const std::string& key);

 private:
  std::mutex mutex_;
  // Per key, the different paths refused since its last answer (at most
  // kOutagePaths: the count is all that matters).
  std::map<std::string, std::vector<std::string>> refused_;
};
// The record every connection tells.
ServiceAnswers& Answers();
// The folder's or job's storage path; empty for a job past its working
// states and for a script-only job.
std::string StoragePathOf(BaseTransfer& transfer);
// The service answers again after an outage: on the core thread, every
// folder whose storage path ofKey names forgets its failed downloads, which
// the outage's quick refusals made, and asks for them again at once.
void OnServiceAnswersAgain(std::function<bool(const CloudPath&)> ofKey);

// Where a request's URL (its host and path) stands in a folder: nullopt when
// it names nothing of the folder (another bucket, another prefix: the
// folder's own path, matched component by component, never a prefix of its
// text); the folder's file it is for, percent-decoded, without the item
// suffix of a drive path ("od"); empty when it names the folder's place but
// none of its files (the folder itself, a listing of its bucket whose
// "prefix" is none or begins with the folder's key, a drive item by its id).
// url is the path and any query. The path holds the folder's bucket (or
// container, share), with the account before it on an emulator, and then the
// folder's key; a host that starts with the bucket and a dot names it
// instead; a drive path holds the key after its "root:".
std::optional<std::string> FileOfRequest(const CloudPath& folder, std::string_view host,
                                         std::string_view url);
// Why an attempt failed, for a folder's status: "timed out", "answered
// 503", or the error's message (a reset, an answer cut short or too long).
std::string FailureCause(int32_t status, SYNC_ERROR code);
// One request's failures in its folders' status: from its first attempt
// that failed and is tried again, every folder of the key (ofKey) that the
// attempt's URL names lists the file it is for (or, when none of them holds
// one, the path itself), with the cause of the last failure, until the
// request ends; the folder whose work made the request (CloudRequestsFor
// where it was made) lists its path when the URL names nothing of it.
// Posts to the core thread; any thread.
class FailingRequest {
 public:
  FailingRequest() = default;
  ~FailingRequest() { End(); }
  FailingRequest(const FailingRequest&) = delete;
  FailingRequest& operator=(const FailingRequest&) = delete;

  // url: the attempt's path and query.
  void Failed(std::function<bool(const CloudPath&)> ofKey, const std::string& host,
              const std::string& url, const std::string& cause);
  // The request ended, whatever its answer.
  void End();

 private:
  // The agent-wide mark of the request; 0 until it first failed.
  uint64_t mark_ = 0;
  // Taken where the request is made, not on the thread that retries it.
  std::string folder_ = CloudRequestsFor::Current();
  std::string place_;
  std::string cause_;
};

// What pauses between attempts: given the wanted milliseconds, the blocking
// path waits what it returns, and the asynchronous path schedules its retry
// that far out. Tests replace it to record the pauses instead of waiting.
using Pauser = std::function<int64_t(int64_t milliseconds)>;
Pauser& PauseHook();
// Waits what the hook answers for milliseconds, ending early once the agent
// stops or interrupted answers true (asked every kPauseSliceMs).
inline constexpr int64_t kPauseSliceMs = 100;
void Pause(int64_t milliseconds, const std::function<bool()>& interrupted);
int64_t AsyncDelay(int64_t milliseconds);
// The monotonic clock the asynchronous back-off counts its waits by.
int64_t NowMs();

bool OnCoreThread();
bool ShuttingDown();
// Marks the core thread as blocked in a synchronous call (fatal when it
// already is) and clears the mark when it goes.
class BlockingMark {
 public:
  explicit BlockingMark(bool onCoreThread);
  ~BlockingMark();
  BlockingMark(const BlockingMark&) = delete;
  BlockingMark& operator=(const BlockingMark&) = delete;

 private:
  bool marked_;
};

// What a service's answer may hold: an error answer only its code and
// message, a token answer a token, a read of an object's data what the
// client takes at most, any other answer a listing page at most.
inline constexpr uint64_t kMaxErrorAnswerBytes = 32 * 1024;
inline constexpr uint64_t kMaxTokenAnswerBytes = 32 * 1024;
inline constexpr uint64_t kMaxDataAnswerBytes = HttpClientConnection::kDefaultBodyLimit;
inline constexpr uint64_t kMaxAnswerBytes = 8 * 1048576;

// The gate every request of every cloud back-end passes before the pool
// sends it, the connection's and the credentials jobs' alike. False, with
// one line logged and nothing sent, when carriesSecret (a bearer token, a
// client secret, a refresh token) and the request goes over plain http to
// a host that is not loopback. Else bounds its answer: an error answer to
// kMaxErrorAnswerBytes; another to answerLimit, or when that is 0 to the
// request's own limit (MarkDataRead), else kMaxAnswerBytes.
bool PassGate(HttpRequest& request, bool carriesSecret, uint64_t answerLimit, const char* tag);
// The request reads an object's data (the one kind of request whose answer
// may be larger than a listing page).
void MarkDataRead(HttpRequest& request);
// The gate's refusal, asked before a request is made: a secret over plain
// http (https false) to host, a host that is not loopback; logged, naming
// the endpoint, when so.
bool RefusesSecret(bool carriesSecret, bool https, std::string_view host, std::string_view endpoint,
                   const char* tag);
// The pages of one exchange that a request reads in one go, keeping them
// all (a part listing, an all-pages listing, the credentials job's
// look-ups): every next page's request passes here before it is sent. A
// request already sent in the exchange (a token cycle) ends it, and so do
// more than kMaxExchangePages pages or kMaxExchangeBytes of answers
// together: tokens that are always new would keep it asking, and growing,
// for ever. Used by one thread.
inline constexpr int32_t kMaxExchangePages = 10000;
inline constexpr uint64_t kMaxExchangeBytes = 64 * 1048576;
class ExchangePages {
 public:
  explicit ExchangePages(const char* tag);
  // The next page's request may go; false, with one line logged, when the
  // exchange ends here instead.
  bool Asks(const HttpRequest& next);
  // The answer to the page just sent.
  void Answered(const HttpServerResponse& answer);
  // The answer that ends the exchange: the request's own failure.
  std::shared_ptr<HttpServerResponse> Refusal() const;

 private:
  std::string tag_;
  // From the first page's request on.
  std::optional<CloudEnumeration> pages_;
};

void AddTimerOnPoolThread(HttpConnectionPool& pool, std::shared_ptr<ThreadTimer> timer);
// The timer the asynchronous path schedules its attempts with.
std::shared_ptr<ThreadTimer> MakeAttemptTimer();
void ScheduleTimer(ThreadTimer& timer, int64_t milliseconds);
bool PoolCanAccept(HttpConnectionPool& pool);

}  // namespace CloudConnectionDetail

// The one road from a cloud back-end to the network: a copy of one storage
// key's credentials, the HTTP client pool, and the attempts of typed
// requests with their checks, retries and pauses. Request blocks its caller;
// RequestAsync runs the attempts on the pool's thread and answers a future.
// A request root offers MakeHttpRequest(credentials), ProcessResponse
// (true once the exchange is finished; false asks for the next page at once)
// and Reset (forgets a failed attempt).
//
// Threads: blocking requests may run on several threads at once (an upload's
// parts do), so the connection's own copy of the credentials never changes
// after construction; each attempt signs with a copy of its own, taken from
// the store where that is where they come from. A pending asynchronous
// request keeps the connection alive until its future is ready, so a holder
// may drop both early. Made with std::make_shared.
template <typename RequestRoot, typename Credentials>
class CloudConnection
    : public std::enable_shared_from_this<CloudConnection<RequestRoot, Credentials>> {
 public:
  using Traits = CloudConnectionTraits<Credentials>;

  // For a folder's own objects: the stored credentials of the path's key,
  // taken again at every attempt, so that new ones replace them at once.
  explicit CloudConnection(const CloudPath& path)
      : fromStore_(true), pool_(HttpConnectionPool::Current()) {
    credentials_ = CloudStorage::Instance().GetCredentials<Credentials>(Traits::KeyFromPath(path));
    key_ = credentials_.GetKey();
  }
  // For an action that brings its own credentials: they are offered to the
  // store, temporarily, when the stored ones for the key are not usable.
  explicit CloudConnection(const Credentials& credentials)
      : key_(credentials.GetKey()),
        credentials_(credentials),
        pool_(HttpConnectionPool::Current()) {
    auto& storage = *CloudStorage::Instance().GetStorage<Credentials>();
    const Credentials stored = storage.Get(key_);
    if (stored.IsValid(false) && !stored.GetError().IsError()) return;
    if (credentials_.IsValid(false)) storage.Set(credentials_, false);
  }
  virtual ~CloudConnection() {
    CloudStorage::Instance().GetStorage<Credentials>()->RemoveTemporary(credentials_.GetKey());
  }
  CloudConnection(const CloudConnection&) = delete;
  CloudConnection& operator=(const CloudConnection&) = delete;

  // Another pool than the agent's (tests).
  void SetPool(HttpConnectionPool* pool) { pool_ = pool; }
  const Credentials& GetCredentials() const { return credentials_; }

  // Runs the request to its end and returns it; the request tells success
  // or failure.
  std::shared_ptr<RequestRoot> Request(std::shared_ptr<RequestRoot> request) {
    const bool onCoreThread = CloudConnectionDetail::OnCoreThread();
    CloudConnectionDetail::BlockingMark mark(onCoreThread);
    // A service that holds its answer back (or trickles it) must never hold
    // the core thread, which needs the core lock for each pass.
    ScopedCoreUnlock unlocked;
    Credentials credentials = Current();
    if (onCoreThread) {
      LogDebug(LogCategory::kNetwork, "CC[%p]: request from mt", this);
      if (credentials.IsExpired()) {
        LogDebug(LogCategory::kNetwork, "CC[%p]: expired credentials, will be refreshed", this);
        if (Traits::kRefreshProvider >= 0) {
          CloudStorage::Instance().RefreshCredentials(
              static_cast<size_t>(Traits::kRefreshProvider));
        }
      }
    }
    if (tries < 1) return request;
    int32_t refusals = 0;
    CloudConnectionDetail::FailingRequest failing;
    for (int32_t attempt = 0; attempt < tries; ++attempt) {
      const bool last = attempt + 1 >= tries;
      if (attempt != 0) credentials = Current();
      const ErrorInfo stored = credentials.GetError();
      if (stored.IsError()) {
        LogDebug(LogCategory::kNetwork, "CC[%p]: request failed, credentials have an error (%s)",
                 this, stored.Format(false).c_str());
        request->ProcessResponse(HttpServerResponse(stored.http_code, stored.GetMessage()));
        if (!Traits::ShouldRetry(stored.http_code, stored.sync_error, true) || last) return request;
        if (!PauseUnlessStopping(attempt, onCoreThread, credentials, request)) return request;
        continue;
      }
      if (credentials.IsExpired()) {
        LogDebug(LogCategory::kNetwork,
                 "CC[%p]: request postponed, credentials not resolved or expired, retrying (%d)",
                 this, attempt);
        if (!PauseUnlessStopping(last ? -1 : attempt, onCoreThread, credentials, request)) {
          return request;
        }
        if (last) {
          request->ProcessResponse(HttpServerResponse(403, "Credentials not resolved"));
          return request;
        }
        continue;
      }
      if (!credentials.IsValid(false)) {
        request->ProcessResponse(HttpServerResponse(401, "Invalid credentials"));
        return request;
      }
      std::shared_ptr<HttpServerResponse> response;
      std::string host;
      std::string path;
      std::string url;
      CloudConnectionDetail::ExchangePages pages("CC");
      do {
        std::optional<HttpRequest> gated = Signed(*request, credentials);
        if (!gated) {
          request->ProcessResponse(HttpServerResponse(401, "Invalid credentials"));
          return request;
        }
        if (!pages.Asks(*gated)) {
          // Asked again, it would bring the same pages.
          request->ProcessResponse(*pages.Refusal());
          return request;
        }
        host = gated->GetUrl().GetHost();
        path = gated->GetUrl().GetPath();
        url = gated->GetUrl().PathAndQuery();
        response = pool_->SendRequest(std::move(*gated));
        pages.Answered(*response);
      } while (!request->ProcessResponse(*response));
      const int32_t status = response->GetStatusCode();
      const SYNC_ERROR code = response->GetError();
      NoteAnswer(status, code, path);
      const bool retried = Traits::ShouldRetry(status, code, false);
      if (retried)
        failing.Failed(OfKey(), host, url, CloudConnectionDetail::FailureCause(status, code));
      if (status == 429) Traits::OnCloudRequestThrottled(credentials.GetKey());
      if constexpr (requires { Traits::OnTokenRefused(key_, *response); }) {
        if (status == 401) Traits::OnTokenRefused(key_, *response);
      }
      if (!retried || last) return request;
      if (CloudConnectionDetail::AnsweredByService(status, code) &&
          ++refusals >= CloudConnectionDetail::kRefusedTries &&
          !CloudConnectionDetail::Answers().InOutage(key_)) {
        return request;
      }
      LogDebug(LogCategory::kNetwork,
               "CC[%p]: request failed, code = %d, error = %Ld, retrying (%d)", this, status,
               static_cast<int64_t>(code), attempt);
      if (!PauseUnlessStopping(attempt, onCoreThread, credentials, request)) return request;
      request->Reset();
    }
    return request;
  }

  // Schedules the request on the pool's thread; the future is ready with the
  // same request once it is finished.
  template <typename T>
  std::future<std::shared_ptr<T>> RequestAsync(std::shared_ptr<T> request) {
    auto state = std::make_shared<AsyncState<T>>();
    state->connection = this->weak_from_this().lock();
    state->request = std::move(request);
    state->timer = CloudConnectionDetail::MakeAttemptTimer();
    std::future<std::shared_ptr<T>> future = state->promise.get_future();
    std::weak_ptr<AsyncState<T>> weak = state;
    state->timer->SetCallback([this, weak] {
      if (std::shared_ptr<AsyncState<T>> held = weak.lock()) OnAttemptTimer(held);
    });
    // The state lives in the pending send or the timer's callback chain:
    // kept by this holder until the promise is set.
    state->self = state;
    CloudConnectionDetail::AddTimerOnPoolThread(*pool_, state->timer);
    return future;
  }

  // The limit of attempts; a console action lowers it right after
  // construction. Below 1: Request returns the request untouched.
  int32_t tries = 10;

 private:
  template <typename T>
  struct AsyncState {
    // The attempts and their answers run on this connection.
    std::shared_ptr<CloudConnection> connection;
    std::shared_ptr<T> request;
    std::shared_ptr<ThreadTimer> timer;
    std::promise<std::shared_ptr<T>> promise;
    int32_t attempts = 0;
    // The service's own refusals among them (kRefusedTries).
    int32_t refusals = 0;
    // When the next attempt is due (NowMs); its wait goes in slices, so that
    // a stop ends it.
    int64_t dueMs = 0;
    CloudConnectionDetail::FailingRequest failing;
    std::shared_ptr<AsyncState> self;
  };

  Credentials Stored() const {
    return CloudStorage::Instance().GetStorage<Credentials>()->Get(key_);
  }
  // What an attempt signs with: the store's for a folder's own objects, and
  // for expired ones (renewed there); else the connection's own.
  Credentials Current() const {
    return fromStore_ || credentials_.IsExpired() ? Stored() : credentials_;
  }

  // The attempt's HTTP request, in the group that new credentials for the
  // key end, through the gate of every cloud request; none when the gate
  // refuses it.
  template <typename T>
  std::optional<HttpRequest> Signed(T& request, const Credentials& credentials) const {
    if (CloudConnectionDetail::RefusesSecret(
            Traits::SendsBearerSecret(credentials), credentials.proto != "http",
            CloudUtil::EndpointHost(credentials.endpoint), credentials.endpoint, "CC")) {
      return std::nullopt;
    }
    HttpRequest signedRequest = request.MakeHttpRequest(credentials);
    signedRequest.SetGroup(CloudStorage::CredentialsStorage<Credentials>::RequestGroup(key_));
    if (!CloudConnectionDetail::PassGate(signedRequest, Traits::SendsBearerSecret(credentials), 0,
                                         "CC")) {
      return std::nullopt;
    }
    return signedRequest;
  }

  // Names the folders of the connection's key.
  std::function<bool(const CloudPath&)> OfKey() const {
    return [key = key_](const CloudPath& folder) { return Traits::KeyFromPath(folder) == key; };
  }

  // The service's answer to the attempt at path, for the record of its
  // answers: one that ends an outage of the key lets its folders' failed
  // downloads go at once.
  void NoteAnswer(int32_t status, SYNC_ERROR code, const std::string& path) const {
    if (!CloudConnectionDetail::AnsweredByService(status, code)) return;
    CloudConnectionDetail::ServiceAnswers& answers = CloudConnectionDetail::Answers();
    if (Traits::ShouldRetry(status, code, false)) {
      answers.Refused(key_, path);
    } else if (answers.Answered(key_)) {
      CloudConnectionDetail::OnServiceAnswersAgain(OfKey());
    }
  }

  // The pause after attempt (none for -1), cut short when the stored
  // credentials are no longer those the attempt used; false, with the
  // request answered, once the agent stops: a stop waits for no back-off.
  template <typename T>
  bool PauseUnlessStopping(int32_t attempt, bool onCoreThread, const Credentials& used,
                           const std::shared_ptr<T>& request) {
    if (attempt >= 0) {
      CloudConnectionDetail::Pause(onCoreThread ? CloudConnectionDetail::kCoreThreadPauseMs
                                                : CloudConnectionDetail::PauseMs(attempt),
                                   [this, &used] { return fromStore_ && !(Stored() == used); });
    }
    if (!CloudConnectionDetail::ShuttingDown()) return true;
    request->Reset();
    request->ProcessResponse(HttpServerResponse(SE_SHUTTING_DOWN, std::string()));
    return false;
  }

  // Pool's thread: the next attempt once it is due; a stop answers the
  // request SE_SHUTTING_DOWN instead of waiting out its back-off.
  template <typename T>
  void OnAttemptTimer(const std::shared_ptr<AsyncState<T>>& state) {
    if (CloudConnectionDetail::ShuttingDown()) {
      if (state->attempts != 0) state->request->Reset();
      Complete(state, HttpServerResponse(SE_SHUTTING_DOWN, std::string()));
      return;
    }
    const int64_t left = state->dueMs - CloudConnectionDetail::NowMs();
    if (left > 0) {
      CloudConnectionDetail::ScheduleTimer(*state->timer,
                                           std::min(left, CloudConnectionDetail::kPauseSliceMs));
      return;
    }
    Attempt(state);
  }

  // Pool's thread.
  template <typename T>
  void Attempt(const std::shared_ptr<AsyncState<T>>& state) {
    if (!CloudConnectionDetail::PoolCanAccept(*pool_)) {
      CloudConnectionDetail::ScheduleTimer(*state->timer, 0);
      return;
    }
    if (state->attempts != 0) state->request->Reset();
    ++state->attempts;
    // The attempt's own copy, as in the blocking path.
    const Credentials credentials = Current();
    std::optional<HttpRequest> gated = Signed(*state->request, credentials);
    if (!gated) {
      Complete(state, HttpServerResponse(401, "Invalid credentials"));
      return;
    }
    std::weak_ptr<AsyncState<T>> weak = state;
    std::string host = gated->GetUrl().GetHost();
    std::string path = gated->GetUrl().GetPath();
    std::string url = gated->GetUrl().PathAndQuery();
    pool_->SendRequest(
        std::move(*gated),
        [this, weak, host = std::move(host), path = std::move(path),
         url = std::move(url)](HttpConnectionPool::Response response) {
          std::shared_ptr<AsyncState<T>> held = weak.lock();
          if (held == nullptr) return;
          const int32_t status = response->GetStatusCode();
          const SYNC_ERROR code = response->GetError();
          NoteAnswer(status, code, path);
          const bool retried = Traits::ShouldRetry(status, code, false);
          if (retried) {
            held->failing.Failed(OfKey(), host, url,
                                 CloudConnectionDetail::FailureCause(status, code));
          }
          if (retried && held->attempts <= tries &&
              !(CloudConnectionDetail::AnsweredByService(status, code) &&
                ++held->refusals >= CloudConnectionDetail::kRefusedTries &&
                !CloudConnectionDetail::Answers().InOutage(key_))) {
            LogDebug(LogCategory::kNetwork,
                     "CC[%p]: request failed, code = %d, error = %Ld, retrying (%d)", this, status,
                     static_cast<int64_t>(code), held->attempts);
            const int64_t delay = CloudConnectionDetail::AsyncDelay(
                CloudConnectionDetail::PauseMs(held->attempts - 1));
            held->dueMs = CloudConnectionDetail::NowMs() + delay;
            CloudConnectionDetail::ScheduleTimer(
                *held->timer, std::min(delay, CloudConnectionDetail::kPauseSliceMs));
            return;
          }
          Complete(held, *response);
        },
        false);
  }

  template <typename T>
  void Complete(const std::shared_ptr<AsyncState<T>>& state, const HttpServerResponse& response) {
    if (!state->request->ProcessResponse(response)) ASSERT_FATAL();
    state->failing.End();
    state->promise.set_value(state->request);
    // The timer ends with the last reference; the state with its own.
    state->timer.reset();
    state->self.reset();
  }

  std::string key_;
  Credentials credentials_;
  const bool fromStore_ = false;
  HttpConnectionPool* pool_;
};
