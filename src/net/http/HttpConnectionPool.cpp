/*
 * Runs HTTP requests over a set of reusable keep-alive connections, with each connection either in
 * busy_ or waiting in idle_ under a key. A request takes an idle connection with its key or a new
 * one, and its done callback moves the connection back, delivers the response and starts one
 * queued request. The lists are worked on by tasks posted to config_ and by the connections'
 * callbacks, without a lock, so code that touches them belongs on that thread. Requests with a
 * completion wait in queued_ once busy_ reaches Limit(), while blocking ones don't queue.
 */
#include "net/http/HttpConnectionPool.h"

#include <chrono>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"

namespace {

// A static inside the function is set up on first use, so other static initialisers can ask for
// the pool in any order. It starts null and owns nothing.
std::atomic<HttpConnectionPool*>& CurrentPool() {
  static std::atomic<HttpConnectionPool*> pool{nullptr};
  return pool;
}

}  // namespace

// The answer a blocking caller waits for: filled once, by the request's
// completion, or with SE_SHUTTING_DOWN when the task that would send it is
// destroyed unrun (the pool's thread stopped first).
class HttpConnectionPool::SyncSlot {
 public:
  // The check matters because a promise throws when set twice, and a throw from a destructor ends
  // the process.
  ~SyncSlot() {
    if (!filled_) {
      promise_.set_value(std::make_shared<HttpServerResponse>(SE_SHUTTING_DOWN, std::string()));
    }
  }
  // The first answer wins and later ones are dropped.
  void Fill(Response response) {
    if (filled_) return;
    filled_ = true;
    promise_.set_value(std::move(response));
  }
  std::future<Response> Future() { return promise_.get_future(); }

 private:
  std::promise<Response> promise_;
  bool filled_ = false;
};

HttpConnectionPool::HttpConnectionPool(std::shared_ptr<RunContext> context, Environment environment)
    : config_(std::make_shared<HttpMsgThreadConfig>(context)),
      context_(std::move(context)),
      environment_(std::move(environment)) {}

// Connections go first, then the queue. The posted task refers to a local promise, which is sound
// because the destructor waits for it, and it waits only when the post was accepted, as otherwise
// nothing would set the promise.
HttpConnectionPool::~HttpConnectionPool() {
  SuspendForNetworkRestart();
  // Nobody waits for ever: what is still queued hears that the pool goes.
  std::promise<void> answered;
  std::future<void> done = answered.get_future();
  if (config_->PostFunction([this, &answered] {
        std::list<std::pair<HttpRequest, Completion>> queued;
        // Swapped into a local list so that a completion that reaches the pool again can't disturb
        // the loop.
        queued.swap(queued_);
        for (auto& [request, completion] : queued) Fail(completion, SE_SHUTTING_DOWN, "");
        answered.set_value();
      })) {
    done.wait();
  }
  config_.reset();
}

HttpConnectionPool* HttpConnectionPool::Current() {
  return CurrentPool().load();
}

// Returns the previous pool, null if there was none, so a caller can put it back.
HttpConnectionPool* HttpConnectionPool::SetCurrent(HttpConnectionPool* pool) {
  return CurrentPool().exchange(pool);
}

// Read anew on each call, from the context's settings or else the global ones. With a worker pool
// size of 4 the limit is 8, so a ninth request with a completion is queued.
int32_t HttpConnectionPool::Limit() const {
  const TransferSettings& settings =
      context_ != nullptr && context_->settings ? *context_->settings : TransferSettings::Global();
  return 2 * settings.GetInt(TransferSettings::kDiskWorkerPoolSize);
}

bool HttpConnectionPool::Untrusted() const {
  return CoreSettings().allow_untrusted_https.load();
}

// The trust mode is part of the key: for host h on port 443, a connection opened while
// certificates were checked isn't picked up after checking is turned off, nor the other way round.
std::string HttpConnectionPool::ConnectionKey(const parsed_url& url, bool untrusted) {
  return url.GetScheme() + "://" + url.GetHost() + ":" + std::to_string(url.GetPort()) +
         (untrusted ? " unverified" : " verified");
}

bool HttpConnectionPool::HasCapacity() const {
  return static_cast<int32_t>(busy_.size()) < Limit();
}

// The completion is moved to a local before the call, so the call doesn't depend on the caller's
// storage. An empty completion is skipped.
void HttpConnectionPool::Fail(Completion& completion, SYNC_ERROR code, const std::string& text) {
  Completion call = std::move(completion);
  if (call) call(std::make_shared<HttpServerResponse>(code, text));
}

// ---- Sending

HttpConnectionPool::Response HttpConnectionPool::SendRequest(HttpRequest&& request) {
  if (stopped_.load() || environment_.shuttingDown()) {
    return std::make_shared<HttpServerResponse>(SE_SHUTTING_DOWN, std::string());
  }
  const std::string key = ConnectionKey(request.GetUrl(), Untrusted());
  auto slot = std::make_shared<SyncSlot>();
  std::future<Response> answer = slot->Future();
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  config_->PostFunction([this, key, slot, shared] {
    // Asked again because the pool may have been stopped between the post and this task.
    if (stopped_.load()) {
      slot->Fill(std::make_shared<HttpServerResponse>(SE_SHUTTING_DOWN, std::string()));
      return;
    }
    std::shared_ptr<HttpClientConnection> connection =
        environment_.networkState() == 2 ? GetConnection(key) : nullptr;
    if (connection == nullptr) {
      slot->Fill(std::make_shared<HttpServerResponse>(SE_NET_RESTART, std::string()));
      return;
    }
    // Copied before the request is moved away, since EndRequests later finds the busy entry by it.
    std::string group = shared->GetGroup();
    connection->SendRequestOrConnect(
        std::move(*shared), [this, key, slot](HttpClientConnection* done) {
          // The order counts: the held handle keeps the connection alive while its response is
          // taken, and Recycle may then drop the last handle. By the time the answer is out, the
          // connection is already reusable.
          std::shared_ptr<HttpClientConnection> held = ReleaseBusyConnection(done);
          Response response = done->TakeResponse();
          Recycle(key, std::move(held));
          slot->Fill(std::move(response));
          StartQueued(1);
        });
    // Adding the entry after the send is sound because the callback never runs inside
    // SendRequestOrConnect. ReleaseBusyConnection is fatal for a connection without an entry.
    busy_.push_back({std::move(connection), std::move(group)});
  });
  // The slot goes with the task: a task never run answers SE_SHUTTING_DOWN.
  slot.reset();
  return answer.get();
}

// Without post the work runs in this call, so the caller must already be on the config's thread.
void HttpConnectionPool::SendRequest(HttpRequest&& request, Completion completion, bool post) {
  if (!post) {
    SendRequestInternal(std::move(request), std::move(completion));
    return;
  }
  // Shared rather than moved into the task, so the completion is still at hand to be failed when
  // the post is refused.
  auto shared = std::make_shared<std::pair<HttpRequest, Completion>>(std::move(request),
                                                                     std::move(completion));
  if (!config_->PostFunction([this, shared] {
        SendRequestInternal(std::move(shared->first), std::move(shared->second));
      })) {
    Fail(shared->second, SE_SHUTTING_DOWN, "");
  }
}

void HttpConnectionPool::SendRequestInternal(HttpRequest&& request, Completion&& completion) {
  if (stopped_.load() || environment_.shuttingDown()) {
    Fail(completion, SE_SHUTTING_DOWN, "");
    return;
  }
  if (environment_.networkState() != 2) {
    Fail(completion, SE_NET_RESTART, "");
    return;
  }
  // Compared with >= because blocking requests can push busy_ past the limit.
  if (static_cast<int32_t>(busy_.size()) >= Limit()) {
    queued_.emplace_back(std::move(request), std::move(completion));
    return;
  }
  const std::string key = ConnectionKey(request.GetUrl(), Untrusted());
  std::shared_ptr<HttpClientConnection> connection = GetConnection(key);
  if (connection == nullptr) {
    Fail(completion, SE_NET_RESTART, "");
    return;
  }
  // Captures of this lambda are const, so the completion sits behind a pointer from which it can
  // be moved out.
  auto caller = std::make_shared<Completion>(std::move(completion));
  std::string group = request.GetGroup();
  connection->SendRequestOrConnect(
      std::move(request), [this, key, caller](HttpClientConnection* done) {
        std::shared_ptr<HttpClientConnection> held = ReleaseBusyConnection(done);
        Response response = done->TakeResponse();
        Recycle(key, std::move(held));
        // The completion runs after its connection left busy_, so a request it sends can reuse
        // that connection and its place. The queue gets its turn afterwards.
        Completion call = std::move(*caller);
        if (call) call(std::move(response));
        StartQueued(1);
      });
  busy_.push_back({std::move(connection), std::move(group)});
}

// Oldest first. The bound on starts ends the loop even when requests fail at once and never fill
// busy_.
void HttpConnectionPool::StartQueued(size_t most) {
  for (size_t started = 0;
       started < most && !queued_.empty() && static_cast<int32_t>(busy_.size()) < Limit();
       ++started) {
    std::pair<HttpRequest, Completion> next = std::move(queued_.front());
    queued_.pop_front();
    SendRequestInternal(std::move(next.first), std::move(next.second));
  }
}

void HttpConnectionPool::OnNetworkRunning() {
  // The queue's length is taken when the task runs, so requests queued in the meantime count too.
  config_->PostFunction([this] { StartQueued(queued_.size()); });
}

// ---- Connections

std::shared_ptr<HttpClientConnection> HttpConnectionPool::GetConnection(const std::string& key) {
  // Unusable connections are erased along the way, up to the first match; those behind it stay for
  // a later walk.
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (!it->second->IsUsable()) {
      it = idle_.erase(it);
      continue;
    }
    if (it->first == key) {
      std::shared_ptr<HttpClientConnection> found = std::move(it->second);
      idle_.erase(it);
      return found;
    }
    ++it;
  }
  const size_t count = environment_.networkPoolCount();
  // Also keeps the modulo below from dividing by zero. Callers turn the null result into
  // SE_NET_RESTART.
  if (count == 0) return nullptr;
  // New connections are spread in turn: with 3 pools, counter values 4, 5 and 6 pick pools 1, 2
  // and 0.
  ConnectionPool* network = environment_.networkPool(roundRobin_++ % count);
  if (network == nullptr || !network->IsLoopRunning() || !network->IsRunning()) return nullptr;
  std::shared_ptr<HttpClientConnection> connection(
      new HttpClientConnection(network, true, *config_), DataPipe::Delete);
  const TransferSettings& settings =
      context_ != nullptr && context_->settings ? *context_->settings : TransferSettings::Global();
  // Inverted on purpose: the connection bypasses the address policy unless the setting asks for
  // cloud connections to be rate limited.
  connection->SetAddressPolicyBypass(
      !settings.GetBool(TransferSettings::kRateLimitCloudConnections));
  connection->SetTimeoutSeconds(settings.GetInt(TransferSettings::kNetHttpTimeout));
  return connection;
}

// Hands the list's handle to the caller, who must hold it for as long as the raw pointer is used.
std::shared_ptr<HttpClientConnection> HttpConnectionPool::ReleaseBusyConnection(
    HttpClientConnection* connection) {
  for (auto it = busy_.begin(); it != busy_.end(); ++it) {
    if (it->connection.get() != connection) continue;
    std::shared_ptr<HttpClientConnection> held = std::move(it->connection);
    busy_.erase(it);
    return held;
  }
  ASSERT_FATAL();
}

void HttpConnectionPool::Recycle(const std::string& key,
                                 std::shared_ptr<HttpClientConnection> connection) {
  // A closed or failed connection isn't kept; its handle ends here.
  if (connection->IsUsable()) idle_.emplace_back(key, std::move(connection));
}

// Blocks the caller, looking every 10 ms, until config_ counts no users. The queue isn't emptied
// here, and OnNetworkRunning starts what is left in it.
void HttpConnectionPool::SuspendForNetworkRestart() {
  config_->PostFunction([this] {
    // Each abort answers its caller and may take a queued request, which
    // fails at once while the network is not running.
    for (const std::shared_ptr<HttpClientConnection>& connection : BusyConnections("")) {
      connection->Abort(SE_NET_RESTART);
    }
    for (auto& [key, connection] : idle_) connection->ForceClose();
    busy_.clear();
    idle_.clear();
  });
  while (config_->Users() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void HttpConnectionPool::StopRequests() {
  // Set before the task is posted, so requests sent from the completions below are refused instead
  // of refilling the queue.
  stopped_.store(true);
  config_->PostFunction([this] {
    std::list<std::pair<HttpRequest, Completion>> queued;
    queued.swap(queued_);
    for (auto& [request, completion] : queued) Fail(completion, SE_SHUTTING_DOWN, "");
    // Each abort answers its caller, which gives the connection back.
    for (const std::shared_ptr<HttpClientConnection>& connection : BusyConnections("")) {
      connection->Abort(SE_SHUTTING_DOWN);
    }
  });
}

void HttpConnectionPool::EndRequests(const std::string& group, SYNC_ERROR code) {
  // An empty group would match every busy connection in BusyConnections and end unrelated
  // requests.
  if (group.empty()) return;
  config_->PostFunction([this, group, code] {
    std::list<std::pair<HttpRequest, Completion>> ended;
    for (auto it = queued_.begin(); it != queued_.end();) {
      // Taken before the splice, which moves the node into the other list, where stepping on from
      // it would leave queued_.
      auto next = std::next(it);
      if (it->first.GetGroup() == group) ended.splice(ended.end(), queued_, it);
      it = next;
    }
    for (auto& [request, completion] : ended) Fail(completion, code, "aborted");
    // Each abort answers its caller, which gives the connection back and
    // may start a queued request.
    for (const std::shared_ptr<HttpClientConnection>& connection : BusyConnections(group)) {
      connection->Abort(code);
    }
  });
}

// Returns handles of its own, so callers can abort while callbacks erase entries from busy_. An
// empty group selects all.
std::vector<std::shared_ptr<HttpClientConnection>> HttpConnectionPool::BusyConnections(
    const std::string& group) const {
  std::vector<std::shared_ptr<HttpClientConnection>> found;
  for (const Busy& busy : busy_) {
    if (group.empty() || busy.group == group) found.push_back(busy.connection);
  }
  return found;
}
