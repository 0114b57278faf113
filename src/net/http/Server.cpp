#include "net/http/Server.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/desktop/RestApiV3.h"
#include "api/desktop/SyncApiConnection.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "core/WebuiConnection.h"
#include "core/WebuiListen.h"
#include "crypto/HTTPSEncryptHandler.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/DataPipeInfo.h"
#include "net/ServiceConnectionManager.h"
#include "net/TcpSocketPipe.h"
#include "net/http/CallerGate.h"
#include "net/http/FailedLogins.h"
#include "net/http/HttpsOrRedirectPipe.h"
#include "net/http/IncomingConnection.h"
#include "net/http/ListenPipe.h"
#include "net/http/Request.h"
#include "net/http/RequestHandler.h"
#include "net/http/Response.h"
#include "net/http/WebUIOptions.h"
#include "net/util/SocketOwner.h"
#include "net/util/WebCache.h"
#include "util/FormatArgs.h"
#include "util/TimeBase.h"

namespace HttpServer {

namespace {

constexpr const char* kServerDefaultListen = "127.0.0.1:8888";
constexpr const char* kServerPortFileName = "http.port";
// Close waits this long at most for the network thread to let go of the
// connections (a stopped pool runs no posted function).
constexpr int64_t kCloseWaitSeconds = 10;

bool ServerApiEnabled() {
  return AgentSettings()->GetBool(TransferSettings::kClientApiEnabled);
}

bool ServerWebUIEnabled() {
  return WebUISettings().webui_enable.load() != 0;
}

bool UrlStartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The name of a Host value without its port; false when what follows the
// name is not ":" and digits.
bool HostNameOf(std::string_view host, std::string_view* name) {
  size_t end = host.size();
  if (!host.empty() && host[0] == '[') {
    end = host.find(']');
    if (end == std::string_view::npos) return false;
    ++end;
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    end = colon;
  }
  const std::string_view port = host.substr(end);
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
                        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
    return false;
  }
  *name = host.substr(0, end);
  return !name->empty();
}

bool SameName(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

template <typename Handler>
void RunRoutedHandler(Request& request, const Server::ConnectionPtr& connection) {
  auto handler = std::make_shared<Handler>(request, connection);
  handler->HandleRequest(request);
}

}  // namespace

std::shared_ptr<TransferSettings> AgentSettings() {
  if (const SyncManager* manager = SyncManager::Instance()) {
    return manager->GetRunContext()->settings.Get();
  }
  return TransferSettings::Global().shared_from_this();
}

Server& GetServer() {
  static Server* server = new Server();
  return *server;
}

void Start() {
  GetServer().Start();
}

Server::Server() : boundAddress_(SockAddr::Any(false)) {}

Server::~Server() {
  listenPipe_.reset();
  holdings_.reset();
  busy_.clear();
  idle_.clear();
}

void Server::Start() {
  // The REST routes' token exists before any request can ask for it, and
  // stays the same across restarts within the run.
  RestApiV3::EnsureToken();
  const bool api = ServerApiEnabled();
  if (!ServerWebUIEnabled() && !api) return;
  // Listening already: its start was posted once, and a second is fatal.
  if (listenPipe_ != nullptr) return;
  std::string text;
  SYNC_ERROR code = SE_HTTP_API_INIT_ERROR;
  if (api) {
    FormatString(text, "127.0.0.1:%d", AgentSettings()->GetInt(TransferSettings::kClientApiPort));
  } else {
    text = WebuiListen::Get();
    if (text.empty()) text = kServerDefaultListen;
    code = SE_HTTP_UI_INIT_ERROR;
  }
  bool parsed = false;
  const SockAddr address = SockAddr::Parse(text.c_str(), &parsed);
  if (!parsed) {
    std::string message;
    FormatString(
        message,
        api ? "Failed to parse API listen address %s" : "Failed to parse WebUI listen address %s",
        text.c_str());
    ReportInitError(code, message);
    return;
  }
  // A restart with port 0 keeps the port chosen before.
  if (address.GetPort() == 0 && boundAddress_.GetPort() != 0 &&
      address.SameAddress(boundAddress_)) {
    Bind(boundAddress_);
  }
  if (listenPipe_ == nullptr) Bind(address);
  if (listenPipe_ == nullptr) {
    std::string message;
    FormatString(message, "Failed to bind to %A, error = %u", &address,
                 static_cast<unsigned>(bindError_));
    ReportInitError(code, message);
    return;
  }
  listenedSinceClose_ = true;
  listenPipe_->StackInitialized();
  WritePortFile();
  if (!IsOnMessageThread()) ASSERT_FAILED();
  if (SyncManager* manager = SyncManager::Instance()) manager->GetCoreState().RemoveError(code, 0);
}

void Server::ReportInitError(SYNC_ERROR code, const std::string& text) {
  LogMessage(LogCategory::kNetwork, "HTTPSERV: %s - %s", SyncErrorToName(code), text.c_str());
  if (!IsOnMessageThread()) ASSERT_FAILED();
  if (SyncManager* manager = SyncManager::Instance()) {
    CoreState& state = manager->GetCoreState();
    state.RemoveError(code, 0);
    state.AddError(1, code, text, 5, 0);
  }
}

void Server::Bind(const SockAddr& address) {
  ServiceConnectionManager* pool = Net::GetServiceConnectionManager();
  if (pool == nullptr || !pool->IsRunning()) {
    bindError_ = ENETDOWN;
    return;
  }
  auto* pipe = new ListenPipe(pool, address, this);
  std::shared_ptr<ListenPipe> owner(pipe, [](ListenPipe* listener) { DataPipe::Delete(listener); });
  if (pipe->GetState() > DataPipe::kReady) {
    bindError_ = pipe->GetSocket().GetLastError();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pool->ListenLock());
    pool->ListenPipes().insert(pipe);
  }
  boundAddress_ = pipe->BoundAddress();
  ReleaseListenPipe();
  listenPipe_ = std::move(owner);
}

void Server::ReleaseListenPipe() {
  if (listenPipe_ == nullptr) return;
  ListenPipe* pipe = listenPipe_.get();
  // Before the release that follows: the pool runs its posts in order.
  pipe->RunInNetworkThread(
      [pipe] { pipe->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_RESTART)); });
  listenPipe_.reset();
}

void Server::WritePortFile() {
  const std::string path = Settings::GetStorageFileRealPath(kServerPortFileName);
  std::shared_ptr<SyncHandle> handle = SyncHandle::CreateLocal(path, SyncHandle::kTypeFile);
  ErrorInfo ignored;
  handle->Delete(false, &ignored);
  // Mode 2: created anew, truncated.
  if (!handle->Open(2)) {
    LogMessage(LogCategory::kNetwork, "HTTPSERV: Unable to open file \"http.port\" - %O",
               &handle->GetLastError());
    return;
  }
  const std::string digits = std::to_string(boundAddress_.GetPort());
  if (handle->Write(digits.data(), static_cast<uint32_t>(digits.size())) != digits.size()) {
    LogMessage(LogCategory::kNetwork,
               "HTTPSERV: Unable to write listening HTTP port to file \"http.port\" - %O",
               &handle->GetLastError());
  }
  handle->Close();
}

QM_COROUTINE CoTask::BaseTask<std::suspend_always> Server::Close(CoUtil::Scheduler& scheduler) {
  ReleaseListenPipe();
  // Without a listener since the last close there is nothing to let go, and
  // a suspension need not wait for a network thread that may be slow to turn.
  if (!std::exchange(listenedSinceClose_, false)) co_return;
  ServiceConnectionManager* pool = Net::GetServiceConnectionManager();
  if (pool == nullptr) co_return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  pool->RunInNetworkThread([this, done] {
    // Waiting events requests hold their connections: let them go first.
    WebCache::ReleaseAllWaiting();
    std::vector<DelayedAnswer> delayed = std::move(delayed_);
    delayed_.clear();
    if (delayedPool_ != nullptr) delayedPool_->SecondListeners().erase(this);
    delayedPool_ = nullptr;
    delayed.clear();
    std::list<ConnectionPtr> idle = std::move(idle_);
    std::list<ConnectionPtr> busy = std::move(busy_);
    idle_.clear();
    busy_.clear();
    holdings_.reset();
    idle.clear();
    busy.clear();
    done->exchange(true);
  });
  const int64_t deadline = CachedMonotonicSeconds() + kCloseWaitSeconds;
  while (!done->load() && CachedMonotonicSeconds() < deadline) {
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
}

void Server::OnAccepted(ListenPipe* listener, TcpSocketPipe* pipe,
                        const SocketOwner::WaitingCallers* callers) {
  // Whoever reaches the port can open and drop connections as fast as it
  // likes, each raising an error on its pipe, refused or let in.
  pipe->SetErrorLinesThrottled();
  ConnectionPool* pool = listener->GetPool();
  if (!pool->IsRunning()) {
    pipe->DeletePipePtr();
    return;
  }
  const std::shared_ptr<DataPipeInfo>& info = pipe->GetInfo();
  if (info == nullptr) {
    pipe->DeletePipePtr();
    return;
  }
  const SockAddr& remote = DataPipeInfo::AddressOrEmpty(info->GetRemoteAddress());
  const SockAddr& local = DataPipeInfo::AddressOrEmpty(info->GetLocalAddress());
  // Read now, while the caller's socket is open, and never again.
  SocketParty party = callers != nullptr
                          ? SocketParty::OfOwner(remote, callers->PeerUid(local, remote))
                          : SocketParty::Of(local, remote);
  if (!AdmitConnection(party, remote, callers != nullptr)) {
    // Reset, as one that gives way is.
    pipe->ResetNow();
    pipe->DeletePipePtr();
    return;
  }
  auto* connection = new IncomingConnection(pool, this, std::move(party));
  ConnectionPtr owner(connection, [](IncomingConnection* c) { DataPipe::Delete(c); });
  pipe->SetReadGate(connection->ReadGate());
  const WebUIOptions::Values options = WebUIOptions::Get();
  if (options.forceHttps) {
    auto* tls = new HttpsOrRedirectPipe(
        pool, HTTPSEncryptHandler::CreateServer(options.certificateFile, options.privateKeyFile,
                                                abortedHandshakeLines_));
    tls->BindWithNextNT(pipe);
    connection->BindWithNextNT(tls);
  } else {
    connection->BindWithNextNT(pipe);
  }
  busy_.push_back(owner);
  holdings_.reset();
  connection->StartRequestClock();
  connection->StartNT();
}

size_t Server::TakesOf(const SocketOwner::WaitingCallers& callers) {
  takesThroughSurplus_ = false;
  const std::vector<SocketOwner::WaitingCallers::Caller> waiting = callers.Waiting();
  bool ownUser = false;
  // By party (its own bound) and by block (a full server's share).
  std::map<std::string, size_t> waitingOf;
  std::map<std::string, size_t> waitingOfBlock;
  // Those whose caller has gone: closed at accept, they bring nothing back,
  // and left in the queue they would only stand before those with room.
  size_t gone = 0;
  for (const SocketOwner::WaitingCallers::Caller& caller : waiting) {
    const SocketParty party = SocketParty::OfOwner(caller.remote, caller.uid);
    ownUser = ownUser || party.ownUser;
    if (party.closedAtAccept) {
      ++gone;
    } else if (!party.ownUser) {
      ++waitingOf[party.party];
      ++waitingOfBlock[party.places];
    }
  }
  struct Room {
    size_t held = 0;
    size_t mayGiveWay = 0;
  };
  std::map<std::string, Room> rooms;
  std::map<std::string, Room> blockRooms;
  const uint64_t nowMs = GetMonotonicMilliseconds64();
  std::set<std::string> holders;
  size_t ownHeld = 0;
  for (const std::list<ConnectionPtr>* list : {&busy_, &idle_}) {
    for (const ConnectionPtr& held : *list) {
      if (held->IsFromOwnUser()) {
        ++ownHeld;
        continue;
      }
      holders.insert(held->PlacesParty());
      const bool asksNothing = held->IsWaitingBetweenRequests() || held->IsSendingHead();
      const size_t mayGiveWay =
          asksNothing && held->WaitingSinceMs() + kLeastHoldMs <= nowMs ? 1 : 0;
      if (waitingOf.contains(held->LoginParty())) {
        Room& room = rooms[held->LoginParty()];
        ++room.held;
        room.mayGiveWay += mayGiveWay;
      }
      if (waitingOfBlock.contains(held->PlacesParty())) {
        Room& room = blockRooms[held->PlacesParty()];
        ++room.held;
        room.mayGiveWay += mayGiveWay;
      }
    }
  }
  // A full server lets a block in only below its share (AdmitConnection).
  const bool full = busy_.size() + idle_.size() >= kMaxConnections;
  size_t parties = holders.size();
  for (const auto& [name, count] : waitingOfBlock) parties += holders.contains(name) ? 0 : 1;
  // With more blocks than places each newcomer's block holding none has
  // room for one (AdmitConnection's crowd).
  const size_t share = std::max<size_t>(PlacesOfOthers(ownHeld) / std::max<size_t>(parties, 1), 1);
  size_t takes = 0;
  size_t surplus = 0;
  for (const auto& [name, count] : full ? waitingOfBlock : waitingOf) {
    const Room& room = (full ? blockRooms : rooms)[name];
    const size_t free = room.held < kMaxPerParty ? kMaxPerParty - room.held : 0;
    const size_t fullRoom = room.held < share           ? share - room.held
                            : room.held >= kMaxPerParty ? room.mayGiveWay
                                                        : 0;
    const size_t taken = std::min(count, full ? fullRoom : free + room.mayGiveWay);
    takes += taken;
    surplus += count - taken;
  }
  if (surplus != 0) atBoundMs_ = nowMs;
  if (surplus == 0) return waiting.size();
  if (ownUser) {
    takesThroughSurplus_ = true;
    return waiting.size();
  }
  if (takes + gone == 0) return 0;
  // Only one party's, taken in whatever order: exactly those with room.
  if ((full ? waitingOfBlock : waitingOf).size() == 1) return takes + gone;
  // The queue is taken in its order, which the read does not give: to reach
  // a caller with room every one before it is taken, and those without room
  // are refused and come back at once behind it. The agent's own user is
  // reached at once; another party's caller within kDrainIntervalMs, so that
  // what one party's queued surplus costs the agent stays bounded by the
  // interval whoever else calls.
  if (nowMs < lastDrainMs_ + kDrainIntervalMs) return 0;
  lastDrainMs_ = nowMs;
  takesThroughSurplus_ = true;
  return waiting.size();
}

size_t Server::PlacesOfOthers(size_t ownHeld) {
  return ownHeld < kMaxConnections ? kMaxConnections - ownHeld : 0;
}

bool Server::CountsWaiting() const {
  return atBoundMs_ != 0 && GetMonotonicMilliseconds64() < atBoundMs_ + kCountsWaitingMs;
}

Server::ConnectionPtr Server::NextToGiveWay(const std::set<std::string>& parties, bool blocks,
                                            uint64_t heldSinceMs) const {
  // Waiting between requests first, then sending a head; the oldest of
  // each. What holds a place without asking anything keeps no caller out,
  // and the agent's own user is never closed for anyone.
  ConnectionPtr waiting;
  ConnectionPtr heading;
  for (const std::list<ConnectionPtr>* list : {&busy_, &idle_}) {
    for (const ConnectionPtr& held : *list) {
      if (held->IsFromOwnUser() ||
          !parties.contains(blocks ? held->PlacesParty() : held->LoginParty()) ||
          held->WaitingSinceMs() > heldSinceMs) {
        continue;
      }
      ConnectionPtr* slot = held->IsWaitingBetweenRequests() ? &waiting
                            : held->IsSendingHead()          ? &heading
                                                             : nullptr;
      if (slot != nullptr &&
          (*slot == nullptr || held->WaitingSinceMs() < (*slot)->WaitingSinceMs())) {
        *slot = held;
      }
    }
  }
  return waiting != nullptr ? waiting : heading;
}

size_t Server::SendingHeadCount() const {
  size_t count = 0;
  for (const std::list<ConnectionPtr>* list : {&busy_, &idle_}) {
    for (const ConnectionPtr& held : *list) count += held->IsSendingHead() ? 1 : 0;
  }
  return count;
}

void Server::GiveWay(const ConnectionPtr& held) {
  held->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_PEER_DISALLOWED));
  // Reset at once: no answer is owed to a connection that gives way, its
  // descriptor is the newcomer's now, and no connection closed a moment ago
  // stays in the kernel's tables, which a look-up of a caller's owner may
  // have to read through.
  if (auto* tcp = dynamic_cast<TcpSocketPipe*>(held->GetBottomPipe())) tcp->ResetNow();
  RemoveConnection(held.get());
}

std::shared_ptr<const Server::Holdings> Server::HoldingsNow() {
  if (holdings_ != nullptr) return holdings_;
  auto built = std::make_shared<Holdings>();
  ownHeld_ = 0;
  for (const std::list<ConnectionPtr>* list : {&busy_, &idle_}) {
    for (const ConnectionPtr& held : *list) {
      if (held->IsFromOwnUser()) {
        ++ownHeld_;
        continue;
      }
      for (Holding* holding :
           {&built->byParty[held->LoginParty()], &built->byBlock[held->PlacesParty()]}) {
        ++holding->count;
        if (holding->oldest == nullptr || held->AcceptedMs() < holding->oldest->AcceptedMs()) {
          holding->oldest = held;
        }
      }
    }
  }
  holdings_ = std::move(built);
  return holdings_;
}

bool Server::AdmitConnection(const SocketParty& party, const SockAddr& remote,
                             bool onlyHeldASecond) {
  // Held for the call: a connection giving way drops the server's copy.
  const std::shared_ptr<const Holdings> holdings = HoldingsNow();
  const auto found = holdings->byParty.find(party.party);
  const size_t ofParty =
      party.ownUser || found == holdings->byParty.end() ? 0 : found->second.count;
  // A party past its share makes room among its own connections, from
  // whatever addresses they came.
  if (ofParty >= kMaxPerParty) {
    // A caller gone already reconnects nothing it is refused.
    if (!party.closedAtAccept) atBoundMs_ = GetMonotonicMilliseconds64();
    const ConnectionPtr own =
        NextToGiveWay({party.party}, false,
                      onlyHeldASecond ? GetMonotonicMilliseconds64() - kLeastHoldMs : UINT64_MAX);
    if (own == nullptr) {
      if (const uint64_t count = perAddressLines_.Count(); count != 0) {
        LogMessage(LogCategory::kNetwork,
                   "HTTPSERV: connection from %a refused: its party holds %z connections (%u "
                   "times)",
                   &remote, static_cast<uint64_t>(ofParty), static_cast<uint32_t>(count));
      }
      return false;
    }
    GiveWay(own);
    return true;
  }
  if (busy_.size() + idle_.size() < kMaxConnections) return true;
  // Full: the places are shared evenly among the blocks holding them and
  // the newcomer's (a holder of many addresses of one block holds one
  // share; a block's many users are bound only while the server is full). A newcomer whose party
  // holds its share is refused, so that parties at their share do not take each other's places in
  // turn; else the party holding the most (more than its share and than the newcomer's) gives way:
  // its connection asking nothing first, else its oldest. The agent's own user takes a place from
  // whoever holds the most.
  const std::map<std::string, Holding>& byBlock = holdings->byBlock;
  const auto foundBlock = byBlock.find(party.places);
  const size_t ofBlock =
      party.ownUser || foundBlock == byBlock.end() ? 0 : foundBlock->second.count;
  const size_t parties = byBlock.size() + (party.ownUser || ofBlock != 0 ? 0 : 1);
  const size_t share = PlacesOfOthers(ownHeld_) / std::max<size_t>(parties, 1);
  size_t most = 0;
  for (const auto& [name, holding] : byBlock) most = std::max(most, holding.count);
  // More parties than places (a crowd of addresses holding one each): no
  // share is a whole place, and refusing every newcomer would leave the
  // places to those who took them first; a newcomer holding fewer than the
  // most takes a place as before, the oldest asking nothing giving way.
  const bool refused =
      share == 0 ? most <= ofBlock : ofBlock >= share || most <= share || most <= ofBlock;
  if (!party.ownUser && refused) {
    // At its places, as a party at its own bound is.
    if (!party.closedAtAccept) atBoundMs_ = GetMonotonicMilliseconds64();
    return false;
  }
  std::set<std::string> largest;
  const Holding* oldestOfLargest = nullptr;
  for (const auto& [name, holding] : byBlock) {
    if (holding.count != most) continue;
    largest.insert(name);
    if (oldestOfLargest == nullptr ||
        holding.oldest->AcceptedMs() < oldestOfLargest->oldest->AcceptedMs()) {
      oldestOfLargest = &holding;
    }
  }
  if (oldestOfLargest == nullptr) return false;
  ConnectionPtr held = NextToGiveWay(largest, true);
  if (held == nullptr) held = oldestOfLargest->oldest;
  if (const uint64_t count = totalLines_.Count(); count != 0) {
    LogMessage(LogCategory::kNetwork,
               "HTTPSERV: %z connections held: one of %a's party, of those holding the most, "
               "closed for one from %a (%u times)",
               static_cast<uint64_t>(busy_.size() + idle_.size()), &held->GetRemoteAddress(),
               &remote, static_cast<uint32_t>(count));
  }
  GiveWay(held);
  return true;
}

void Server::MarkBusy(IncomingConnection* connection) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->get() != connection) continue;
    busy_.splice(busy_.end(), idle_, it);
    return;
  }
}

void Server::RemoveConnection(IncomingConnection* connection) {
  busy_.remove_if([connection](const ConnectionPtr& c) { return c.get() == connection; });
  idle_.remove_if([connection](const ConnectionPtr& c) { return c.get() == connection; });
  holdings_.reset();
}

void Server::RequestDone(IncomingConnection* connection, Request& request) {
  auto it = busy_.begin();
  while (it != busy_.end() && it->get() != connection) ++it;
  if (it == busy_.end()) return;
  // Held here until the handler has its own reference.
  const ConnectionPtr held = *it;
  busy_.erase(it);
  if (connection->IsKeepAlive()) {
    idle_.push_back(held);
  } else {
    holdings_.reset();
  }
  if (request.GetError() == SE_NO_ERROR) DispatchRequest(request, held);
}

bool ServesHostName(std::string_view host, const SockAddr& local) {
  std::string_view name;
  if (!HostNameOf(host, &name)) return false;
  if (SameName(name, "localhost")) return true;
  if (local.IsLoopback() && (name == "127.0.0.1" || name == "[::1]")) return true;
  std::string address = local.AddressToString();
  // A dual-stack listener sees IPv4 clients at mapped addresses.
  if (local.IsV4Mapped() && address.rfind("::ffff:", 0) == 0) address.erase(0, 7);
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  if (name == address) return true;
  char machine[256] = {};
  if (gethostname(machine, sizeof(machine) - 1) != 0) return false;
  const std::string_view own(machine);
  return SameName(name, own) || SameName(name, own.substr(0, own.find('.')));
}

bool Server::RefuseForeignHost(Request& request, IncomingConnection& connection) {
  const std::string* host = request.GetHeaders().Find("Host");
  // Browsers always send a Host; tools speaking HTTP/1.0 may not.
  if (host == nullptr || ServesHostName(*host, connection.GetLocalAddress())) return false;
  if (const uint64_t count = refusedHostLines_.Count(); count != 0) {
    LogMessage(LogCategory::kNetwork, "HTTPSERV: refused request for host %.*S from %a (%u times)",
               kMostQuotedHostBytes, host->c_str(), &connection.GetRemoteAddress(),
               static_cast<uint32_t>(count));
  }
  Response refused(403);
  refused.RemoveCacheControl();
  connection.SendResponse(refused);
  return true;
}

Server::Route Server::RouteOf(const Request& request) {
  const std::string& url = request.GetUrl();
  const HttpRequestType method = request.GetMethod();
  const bool get = method == HttpRequestType::GET;
  if (ServerWebUIEnabled()) {
    if (UrlStartsWith(url, "/gui") && (get || method == HttpRequestType::POST)) {
      return Route::kWebUI;
    }
    if (url == "/favicon.ico" || url == "/") return get ? Route::kWebUI : Route::kNone;
  }
  if (ServerApiEnabled() && ((get && UrlStartsWith(url, "/api")) || UrlStartsWith(url, "/api/"))) {
    return Route::kApi;
  }
  return Route::kNone;
}

int32_t Server::RefuseBody(Request& request, IncomingConnection& connection) {
  const uint64_t announced = request.AnnouncedBodyBytes();
  if (announced > Request::kMaxBodyBytes) return 413;
  const Route route = RouteOf(request);
  // Without a body, what no route takes or another host's name is answered
  // at the dispatch, as a whole request.
  if (route == Route::kNone) return announced == 0 ? 0 : 404;
  if (announced == 0) {
    const std::string* host = request.GetHeaders().Find("Host");
    if (host != nullptr && !ServesHostName(*host, connection.GetLocalAddress())) return 0;
  }
  // The one verdict, from the whole head, whatever the method and body: the
  // body of a caller the gate refuses is never read, and no handler runs.
  if (const int32_t refused = CallerGate::Judge(request, connection).status; refused != 0) {
    return refused;
  }
  if (announced == 0) return 0;
  // The agent's own user's bodies are held apart from everyone else's, and
  // each address block holds at most its share of the rest: bodies that are
  // announced and never sent cannot keep out the agent's user nor others.
  const std::string holder = connection.IsFromOwnUser()
                                 ? "own user"
                                 : FailedLogins::BlockOf(connection.GetRemoteAddress());
  uint64_t& held = bodyBytesByHolder_[holder];
  uint64_t& pool = connection.IsFromOwnUser() ? ownBodyBytesInFlight_ : bodyBytesInFlight_;
  if (pool + announced > kBodyBudgetBytes ||
      (!connection.IsFromOwnUser() && held + announced > kBodyShareBytes)) {
    if (held == 0) bodyBytesByHolder_.erase(holder);
    return 503;
  }
  // Given back when the request goes, on this thread.
  class Hold {
   public:
    Hold(Server* server, std::string holder, uint64_t* pool, uint64_t bytes)
        : server_(server), holder_(std::move(holder)), pool_(pool), bytes_(bytes) {
      *pool_ += bytes_;
      server_->bodyBytesByHolder_[holder_] += bytes_;
    }
    ~Hold() {
      *pool_ -= bytes_;
      const auto it = server_->bodyBytesByHolder_.find(holder_);
      if (it != server_->bodyBytesByHolder_.end() && (it->second -= bytes_) == 0) {
        server_->bodyBytesByHolder_.erase(it);
      }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Server* server_;
    std::string holder_;
    uint64_t* pool_;
    uint64_t bytes_;
  };
  request.HoldBodyBudget(std::make_shared<Hold>(this, holder, &pool, announced));
  return 0;
}

Response Server::RefusalOf(const Request& request) {
  const int32_t status = request.GetStatus() != 0 ? request.GetStatus() : 500;
  // A failure of the reader of the client's bytes says its status's phrase.
  return RefusalWith(status, request.HasOwnStatus() ? request.GetErrorText() : std::string(),
                     RouteOf(request) == Route::kWebUI);
}

Response Server::RefusalWith(int32_t status, const std::string& text, bool page) {
  // A browser asks for the password only when challenged; the API's
  // programs send it unasked and get no challenge.
  if (status == 401) {
    return page ? WebuiConnection::Unauthorized() : Response(401, "Unauthorized");
  }
  Response failure(status, text.empty() ? nullptr : text.c_str());
  // Refused for the bodies already in flight: worth trying again soon; a
  // block of failed logins waits at most this long.
  if (status == 503) failure.headers.Set("Retry-After", "5");
  if (status == 429) {
    failure.headers.Set("Retry-After", std::to_string(FailedLogins::kMaxDelayMs / 1000));
  }
  return failure;
}

void Server::DeliverLater(std::shared_ptr<RequestHandler> handler, Response response,
                          uint64_t dueMs) {
  ConnectionPool* pool = handler->GetConnection()->GetPool();
  if (delayedPool_ == nullptr) {
    delayedPool_ = pool;
    pool->SecondListeners().insert(this);
  }
  delayed_.push_back({dueMs, std::move(handler), std::make_shared<Response>(std::move(response))});
}

void Server::OnSecondTick(int64_t) {
  const uint64_t now = GetMonotonicMilliseconds64();
  std::vector<DelayedAnswer> due;
  std::erase_if(delayed_, [&](DelayedAnswer& answer) {
    if (answer.dueMs > now) return false;
    due.push_back(std::move(answer));
    return true;
  });
  for (DelayedAnswer& answer : due) answer.handler->DeliverNow(*answer.response);
}

void Server::DispatchRequest(Request& request, const ConnectionPtr& connection) {
  if (RefuseForeignHost(request, *connection)) return;
  const Route route = RouteOf(request);
  if (route != Route::kNone) {
    if (const int32_t refused = CallerGate::Judge(request, *connection).status; refused != 0) {
      // A refused caller gets nothing more on this connection.
      connection->CloseAfterAnswer();
      Response refusal = RefusalWith(refused, std::string(), route == Route::kWebUI);
      refusal.SetConnectionClose();
      connection->SendResponse(refusal);
      return;
    }
  }
  switch (route) {
    case Route::kWebUI:
      RunRoutedHandler<WebuiConnection>(request, connection);
      return;
    case Route::kApi:
      RunRoutedHandler<SyncApiConnection>(request, connection);
      return;
    case Route::kNone:
      RejectInvalidRequest(*connection, request);
      return;
  }
}

}  // namespace HttpServer
