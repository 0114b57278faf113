#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/FolderState.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/EncryptHandlerPipe.h"
#include "net/Network.h"
#include "net/RelayServer.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "orx/EventsSocket.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"

namespace {

std::shared_ptr<RunContext> CoreRunContext() {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetRunContext() : nullptr;
}

// Links the events socket below the HTTP chain and starts it.
void StartOverEventsSocket(HttpClientConnection& connection, EventsSocket* events) {
  connection.GetBottomPipe()->BindWithNext(events);
  connection.StartOverOwnChain();
}

}  // namespace

std::shared_ptr<HttpClientConnection> ManagedClient::OpenEventsConnection(
    HttpRequest&& request, std::function<void(HttpClientConnection*)> done,
    const std::string& token, const TransferSettings& settings) {
  const std::string caLocation = settings.GetString(TransferSettings::kMcCaPath);
  if (!settings.GetBool(TransferSettings::kEventsConnectionUseMc)) {
    return MakeEventsHttpConnection(std::move(request), std::move(done), nullptr, caLocation);
  }
  SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<ManagedClient> client =
      manager != nullptr ? manager->GetManagedClient() : nullptr;
  if (client == nullptr) return nullptr;
  // In the relay-server role the console comes in through the relay server:
  // the upload takes the next tunnel of the console it validated.
  if (auto* relay = dynamic_cast<RelayServer::Server*>(Net::GetRelayServer())) {
    return client->OpenEventsSocketViaRelayServer(relay, token, std::move(request), std::move(done),
                                                  caLocation);
  }
  EventsSocket* events = client->OpenEventsSocketDirect(token);
  if (events == nullptr) return nullptr;
  std::shared_ptr<HttpClientConnection> connection =
      MakeEventsHttpConnection(std::move(request), std::move(done), events, caLocation);
  if (connection == nullptr) {
    events->DeletePipePtr();
    return nullptr;
  }
  StartOverEventsSocket(*connection, events);
  return connection;
}

std::shared_ptr<HttpClientConnection> ManagedClient::MakeEventsHttpConnection(
    HttpRequest&& request, std::function<void(HttpClientConnection*)> done, DataPipe* pipe,
    const std::string& caLocation) {
  if (pipe == nullptr) {
    auto shared = std::make_shared<HttpRequest>(std::move(request));
    auto callback = std::make_shared<std::function<void(HttpClientConnection*)>>(std::move(done));
    return HttpClientConnection::MakeConnectionInt(
        [shared, callback, caLocation](ConnectionPool* pool) {
          if (!pool->IsRunning()) return std::shared_ptr<HttpClientConnection>();
          std::shared_ptr<HttpClientConnection> connection(
              new HttpClientConnection(pool, false, DataPipeMessageThreadConfig::Default()),
              DataPipe::Delete);
          connection->SetCaLocation(caLocation);
          connection->SendRequestOrConnect(std::move(*shared), std::move(*callback));
          return connection;
        });
  }
  ConnectionPool* pool = pipe->GetPool();
  if (pool == nullptr || pool->IsPausedNT()) return nullptr;
  std::shared_ptr<HttpClientConnection> connection(
      new HttpClientConnection(pool, false, DataPipeMessageThreadConfig::Default()),
      DataPipe::Delete);
  connection->SetCaLocation(caLocation);
  const parsed_url url = request.GetUrl();
  if (url.IsHttps()) {
    connection->BindWithNext(new EncryptHandlerPipe(pool, CoreRunContext(),
                                                    connection->MakeHttpsHandler(url.GetHost())));
  }
  connection->SendRequestWhenConnected(std::move(request), std::move(done));
  return connection;
}

EventsSocket* ManagedClient::OpenEventsSocketDirect(const std::string& token) {
  const std::optional<Socket::Attempt>& live = socket_.CurrentAttempt();
  if (!live) return nullptr;
  const bool relayed =
      live->target.transport == TRANSPORT::PROXY || live->target.transport == TRANSPORT::PROXY_UTP3;
  DataPipe* tls = relayed ? socket_.OpenViaRelay(live->target) : socket_.OpenDirect(live->target);
  if (tls == nullptr) return nullptr;
  ConnectionPool* pool = tls->GetPool();
  if (pool == nullptr || pool->IsPausedNT()) {
    tls->DeletePipePtr();
    return nullptr;
  }
  auto* events = new EventsSocket(pool, token, PeerID::GetCurrent());
  events->BindWithNext(tls);
  return events;
}

std::shared_ptr<HttpClientConnection> ManagedClient::OpenEventsSocketViaRelayServer(
    RelayServer::Server* relay, const std::string& token, HttpRequest&& request,
    std::function<void(HttpClientConnection*)> done, const std::string& caLocation) {
  ConnectionPool* pool = relay->GetPool();
  if (pool == nullptr || pool->IsPausedNT()) return nullptr;
  auto* tls = new EncryptHandlerPipe(pool, runContext_, MakeTlsHandler(ConsoleHostName()));
  auto* events = new EventsSocket(pool, token, PeerID::GetCurrent());
  std::shared_ptr<HttpClientConnection> connection =
      MakeEventsHttpConnection(std::move(request), std::move(done), events, caLocation);
  if (connection == nullptr) {
    events->DeletePipePtr();
    tls->DeletePipePtr();
    return nullptr;
  }
  connection->GetBottomPipe()->BindWithNext(events);
  // The network thread joins the TLS pipe to a tunnel (or to the wait for
  // one), then the upload's chain above it, and only then starts the chain:
  // its time-out needs the tunnel's activity record below, and no state may
  // climb into pipes the core thread is still linking.
  relay->AttachToSocksConnection(tls, SockAddr(0u, 0));
  events->RunInNetworkThread([events, tls] { events->BindWithNextNT(tls); });
  connection->StartOverOwnChain();
  return connection;
}

MCEventHandler::Sender ManagedClient::GetEventsSenderFunc() {
  const std::weak_ptr<ManagedClient> weak = weak_from_this();
  return [weak](const std::string& text, MCEventHandler::ReplyHandler onReply,
                std::function<void()> onFailure) {
    const std::shared_ptr<ManagedClient> client = weak.lock();
    if (!client) return;
    client->SendMessageWithConfirmation(text, std::move(onReply), std::move(onFailure));
  };
}

BaseTransfer* ManagedClient::FindTransferByFolderId(const std::string& folderId) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || folderId.empty()) return nullptr;
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (!transfer->IsDeletePending() && transfer->GetFolderIdString() == folderId) return transfer;
  }
  return nullptr;
}

std::optional<std::string> ManagedClient::NormalizeScanPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::string normal;
  size_t begin = 0;
  while (begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    // Not even one that a later name would take back: the console names a
    // path inside the folder, never one that climbs out first.
    if (part == "..") return std::nullopt;
    if (!normal.empty()) normal += '/';
    normal.append(part);
  }
  return normal;
}

bool ManagedClient::ProcessEvent(const BencodedDict& message) {
  const std::string event = message.GetString("event");
  const std::string folderId = message.GetString("id");
  if (event == "transfer_completed") {
    BaseTransfer* transfer = FindTransferByFolderId(folderId);
    if (transfer == nullptr || !transfer->IsTransferJob()) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sevent \"transfer_completed\" names no transfer job: %s", Prefix().c_str(),
               folderId.c_str());
      return false;
    }
    if (!transfer->filesController) return true;
    // The queued message holds the client weakly and looks the job up again:
    // either may be gone by the time the folder's earlier work is done.
    const std::weak_ptr<ManagedClient> weak = weak_from_this();
    transfer->filesController->QueueMessage(
        [weak, folderId] {
          const std::shared_ptr<ManagedClient> client = weak.lock();
          BaseTransfer* job = FindTransferByFolderId(folderId);
          if (client == nullptr || job == nullptr || !job->IsTransferJob()) return;
          // Hidden ones count too: the console may have been shown them before.
          const size_t before = job->folderState->GetErrorList().size();
          job->folderState->ClearErrorsOfScope(FolderState::kScopeFileEntry);
          if (job->folderState->GetErrorList().size() < before) client->SendStatus(false, job);
          LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                   "%sthe console completed transfer %s", client->Prefix().c_str(),
                   folderId.c_str());
          if (auto* transferJob = dynamic_cast<TransferJob*>(job)) transferJob->Complete();
        },
        3, false);
    return true;
  }
  if (event == "scanTransferPath") {
    BaseTransfer* transfer = FindTransferByFolderId(folderId);
    if (transfer == nullptr || transfer->GetKind() != BaseTransfer::kSyncFolder ||
        !transfer->filesController) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sevent \"scanTransferPath\" names no folder with files: %s", Prefix().c_str(),
               folderId.c_str());
      return false;
    }
    const std::optional<std::string> path = NormalizeScanPath(message.GetString("path"));
    SyncFilesController& controller = *transfer->filesController;
    if (!path || (!path->empty() && !controller.IsScannablePath(*path))) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sevent \"scanTransferPath\" of folder %s: path \"%s\" is not inside it",
               Prefix().c_str(), folderId.c_str(), message.GetString("path").c_str());
      return false;
    }
    controller.ForceScan(*path, "Manually initiated");
    const std::weak_ptr<ManagedClient> weak = weak_from_this();
    controller.QueueMessage(
        [weak] {
          if (const std::shared_ptr<ManagedClient> client = weak.lock()) {
            client->SendFolderScanSessionsNow();
          }
        },
        path->empty() ? 3 : 5, false);
    return true;
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%sunknown event \"%S\"",
           Prefix().c_str(), event.c_str());
  return false;
}
