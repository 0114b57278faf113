#include "orx/actions/MCRealtimeDataSessions.h"

#include <algorithm>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/DiskIO.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/SyncFilesController.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/MCJobActivityMonitorSerializer.h"
#include "logging/Log.h"
#include "net/RelayConnections.h"
#include "net/SyncDiscovery.h"
#include "net/TrackerController.h"
#include "net/TunnelConnection.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/TimeBase.h"

namespace {

// Job activities the transfers activity session reads or writes.
constexpr int32_t kReadFromDisk = 7;
constexpr int32_t kWriteToDisk = 8;
constexpr int32_t kTransferring = 9;
constexpr int32_t kResourceUsage = 10;
constexpr int32_t kFileAttributes = 11;
constexpr int32_t kMessageThread = 14;

// The request's non-empty strings of "folderIds".
std::set<std::string> ReadIdList(const BencodedDict& request) {
  std::set<std::string> ids;
  const BencEntity* list = request.Find("folderIds");
  if (list == nullptr || !list->IsList()) return ids;
  const BencodedList& items = list->AsList();
  for (size_t i = 0; i < items.GetCount(); ++i) {
    const BencEntity* each = items.ElementAt(i);
    if (each != nullptr && each->IsString() && !each->GetStringView().empty()) {
      ids.insert(each->GetString());
    }
  }
  return ids;
}

// A transfer whose peers and discoveries are worth showing.
bool IsRunning(BaseTransfer* transfer) {
  return !transfer->IsDeletePending() &&
         !transfer->folderState->IsPausedBy(FolderState::kAnyReason) &&
         !transfer->folderState->IsStoppedBy(FolderState::kAnyReason);
}

// Writes the connections list as JSON text on a worker; the callback gets
// the message on the core thread.
class SerializeJob final : public Worker::Job {
 public:
  SerializeJob(BencEntity list, BaseMCRealtimeDataSession::MessageCallback callback)
      : list_(std::move(list)), callback_(std::move(callback)) {}

  bool Execute() override {
    message_.AsDict().InsertString("m", "connections");
    message_.AsDict().InsertString("connections", list_.ToJson());
    list_ = BencEntity();
    return true;
  }
  bool Complete() override {
    if (callback_) callback_(std::move(message_.AsDict()));
    return true;
  }

 private:
  BencEntity list_;
  BencEntity message_{BENC_DICT};
  BaseMCRealtimeDataSession::MessageCallback callback_;
};

}  // namespace

// ---- The base

BaseMCRealtimeDataSession::BaseMCRealtimeDataSession(Kind kind, const BencodedDict& request,
                                                     bool asynchronous)
    : kind_(kind), asynchronous_(asynchronous), source_(request.GetString("source")) {
  BaseMCRealtimeDataSession::Update(request);
}

BaseMCRealtimeDataSession::~BaseMCRealtimeDataSession() = default;

std::shared_ptr<BaseMCRealtimeDataSession> BaseMCRealtimeDataSession::Create(
    Kind kind, const BencodedDict& request, const std::shared_ptr<ManagedClient>& client) {
  switch (kind) {
    case Kind::kStats:
      return std::make_shared<MCRealtimeStatsSession>(request);
    case Kind::kActiveConnections: {
      std::weak_ptr<WorkerPool> workers;
      if (client != nullptr && client->GetRunContext() != nullptr) {
        workers = client->GetRunContext()->workers;
      }
      return std::make_shared<MCRealtimeActiveConnectionsSession>(request, std::move(workers));
    }
    case Kind::kConnectivity:
      return std::make_shared<MCRealtimeConnectivitySession>(request);
    case Kind::kFolderScanStats: {
      std::weak_ptr<SyncFilesController> controller;
      BaseTransfer* transfer =
          client != nullptr ? client->GetTransferByJobId(request.GetString("folderId")) : nullptr;
      if (transfer != nullptr && transfer->GetKind() == BaseTransfer::kSyncFolder) {
        controller = transfer->filesController;
      }
      return std::make_shared<MCRealtimeFolderScanStatsSession>(request, std::move(controller));
    }
    case Kind::kTransfersActivity: {
      std::set<std::string> ids = ReadIdList(request);
      std::vector<std::shared_ptr<JobActivityMonitor>> monitors;
      for (const std::string& id : ids) {
        BaseTransfer* transfer = client != nullptr ? client->GetTransferByJobId(id) : nullptr;
        if (transfer == nullptr || transfer->GetJobActivityMonitor() == nullptr) continue;
        transfer->GetJobActivityMonitor()->AddWatcher();
        monitors.push_back(transfer->GetJobActivityMonitor());
      }
      return std::make_shared<MCRealtimeTransfersActivitySession>(request, std::move(ids),
                                                                  std::move(monitors), client);
    }
  }
  return nullptr;
}

void BaseMCRealtimeDataSession::Update(const BencodedDict& request) {
  trigger_.SetPeriod(request.GetInt64("interval", 0));
  expiry_ = request.GetInt64("duration", 0) + CachedMonotonicSeconds();
}

bool BaseMCRealtimeDataSession::IsValid() const {
  return expiry_ > 0 && trigger_.Period() != -1 && !source_.empty();
}

void BaseMCRealtimeDataSession::FillMessage(BencodedDict&) {}

void BaseMCRealtimeDataSession::FillMessageAsync(MessageCallback) {}

void BaseMCRealtimeDataSession::Tick(const std::shared_ptr<ManagedClient>& client) {
  const int64_t now = CachedMonotonicSeconds();
  if (!trigger_.IsDue(now)) return;
  trigger_.Restart(now);
  SendData(client);
  if (now >= expiry_) trigger_.SetPeriod(-1);
}

void BaseMCRealtimeDataSession::SendData(const std::shared_ptr<ManagedClient>& client) {
  if (client == nullptr) return;
  if (!asynchronous_) {
    BencEntity message(BENC_DICT);
    FillMessage(message.AsDict());
    if (message.GetMapUnchecked().empty()) return;
    message.AsDict().InsertString("source", source_);
    client->SendMessage(message.AsDict(), false);
    return;
  }
  std::weak_ptr<ManagedClient> weak = client;
  FillMessageAsync([weak, source = source_](BencodedDict&& message) {
    if (!CoreLock::IsHeld()) ASSERT_FAILED();
    std::shared_ptr<ManagedClient> owner = weak.lock();
    if (owner == nullptr || message.AsEntity().GetMapUnchecked().empty()) return;
    message.InsertString("source", source);
    owner->SendMessage(message, false);
  });
}

// ---- Statistics

MCRealtimeStatsSession::MCRealtimeStatsSession(const BencodedDict& request)
    : BaseMCRealtimeDataSession(Kind::kStats, request, false) {}

void MCRealtimeStatsSession::FillMessage(BencodedDict& message) {
  const int64_t interval = GetInterval();
  if (interval <= 0) return;
  message.InsertString("m", "rtstats");
  message.InsertString("stats", ManagedClient::BuildStatsReport(interval).ToJson());
}

// ---- Active connections

MCRealtimeActiveConnectionsSession::MCRealtimeActiveConnectionsSession(
    const BencodedDict& request, std::weak_ptr<WorkerPool> workers)
    : BaseMCRealtimeDataSession(Kind::kActiveConnections, request, true),
      workers_(std::move(workers)) {}

void MCRealtimeActiveConnectionsSession::FillMessageAsync(MessageCallback callback) {
  BencEntity list(BENC_LIST);
  const std::shared_ptr<WorkerPool> workers = workers_.lock();
  if (workers == nullptr) return;
  if (SyncManager* manager = SyncManager::Instance()) {
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      if (!IsRunning(transfer)) continue;
      const auto peers = transfer->GetPeers();
      if (peers == nullptr) continue;
      for (const auto& peer : *peers) {
        if (peer == nullptr || !peer->IsOnline()) continue;
        // Siblings are known to the cluster companion's discovery, the rest
        // to the folder's own; without a companion the folder's own knows
        // them all.
        const SyncPeerType type = peer->GetPeerType();
        SyncDiscovery* discovery =
            (type == SyncPeerTypes::kSiblingLeader || type == SyncPeerTypes::kOwnCluster) &&
                    transfer->GetDiscovery() != nullptr
                ? transfer->GetDiscovery()
                : transfer->GetOwnDiscovery();
        if (discovery == nullptr) continue;
        // The counted reference keeps a record released meanwhile until the
        // core thread's next pass.
        const SyncDiscovery::PeerPtr record = discovery->LookUpPeer(peer->GetPeerID());
        if (!record) continue;
        TunnelConnection* tunnel = record->GetTunnels().Best();
        BencodedDict* entry = list.AsList().AppendDict();
        entry->InsertString("jid", transfer->GetFolderIdString());
        entry->InsertString("pid", peer->GetPeerID().ToBase32());
        entry->InsertInt("t", tunnel != nullptr ? tunnel->GetConnectionOrder() : 0);
        entry->InsertInt64("rtt", tunnel != nullptr ? 0 : -1);
        const std::shared_ptr<DataPipeInfo>& info =
            tunnel != nullptr ? tunnel->GetInfo() : std::shared_ptr<DataPipeInfo>();
        const auto rate = [](uint64_t value) {
          return value == DataPipeInfo::kUnknown ? int64_t{0} : static_cast<int64_t>(value);
        };
        entry->InsertInt64("dn", info != nullptr ? rate(info->GetAverageDownloadRate()) : 0);
        entry->InsertInt64("up", info != nullptr ? rate(info->GetAverageUploadRate()) : 0);
        entry->InsertInt64("dd", static_cast<int64_t>(peer->GetTotalDownloaded()));
        entry->InsertInt64("ud", static_cast<int64_t>(peer->GetTotalUploaded()));
      }
    }
  }
  workers->AddJob(std::make_unique<SerializeJob>(std::move(list), std::move(callback)));
}

// ---- Connectivity

MCRealtimeConnectivitySession::MCRealtimeConnectivitySession(const BencodedDict& request)
    : BaseMCRealtimeDataSession(Kind::kConnectivity, request, false),
      folderIds_(ReadIdList(request)) {}

void MCRealtimeConnectivitySession::FillMessage(BencodedDict& message) {
  BencEntity report(BENC_DICT);
  BencodedDict& transfers = report.AsDict().InsertDict("transfers")->AsDict();
  if (SyncManager* manager = SyncManager::Instance()) {
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      if (!IsRunning(transfer)) continue;
      const std::string& id = transfer->GetFolderIdString();
      if (!folderIds_.empty() && folderIds_.count(id) == 0) continue;
      SyncDiscovery* own = transfer->GetOwnDiscovery();
      SyncDiscovery* companion = transfer->GetDiscovery();
      if (own == nullptr && companion == nullptr) continue;
      BencEntity* entry = transfers.Find(id);
      if (entry == nullptr) entry = transfers.InsertDict(id);
      if (own != nullptr) own->WriteConnectivityReport(entry->AsDict());
      if (companion != nullptr) companion->WriteConnectivityReport(entry->AsDict());
    }
  }
  Tracker::Controller::Instance().GetStatus(report.AsDict().InsertDict("trackers")->AsDict());
  Relay::Connections::Instance().GetStatus(report.AsDict().InsertDict("proxies")->AsDict());
  message.InsertString("m", "connectivity");
  message.InsertString("connectivity", report.ToJson());
}

// ---- Folder scan stats

MCRealtimeFolderScanStatsSession::MCRealtimeFolderScanStatsSession(
    const BencodedDict& request, std::weak_ptr<SyncFilesController> controller)
    : BaseMCRealtimeDataSession(Kind::kFolderScanStats, request, false),
      controller_(std::move(controller)) {}

void MCRealtimeFolderScanStatsSession::FillMessage(BencodedDict& message) {
  BencEntity scans(BENC_LIST);
  if (const std::shared_ptr<SyncFilesController> controller = controller_.lock()) {
    const std::string& path = controller->GetFolderRootPath();
    const int64_t now = CachedMonotonicSeconds();
    for (const ScanHistoryRecord& record : controller->GetScanHistory()) {
      record.WriteTo(*scans.AsList().AppendDict(), path, now);
    }
    // -1: no periodic rescan, or one runs now; 0: due at once.
    const int64_t next = controller->NextPeriodicScanTime();
    if (next >= 0) {
      ScanHistoryRecord upcoming;
      upcoming.periodic = true;
      upcoming.root = path;
      upcoming.startTime = ConvertToWallClock(next != 0 ? next : now);
      upcoming.WriteTo(*scans.AsList().AppendDict(), std::string(), now);
    }
  }
  message.InsertString("m", "scans");
  message.InsertString("scans", scans.ToJson());
}

// ---- Transfers activity

MCRealtimeTransfersActivitySession::MCRealtimeTransfersActivitySession(
    const BencodedDict& request, std::set<std::string> jobIds,
    std::vector<std::shared_ptr<JobActivityMonitor>> monitors,
    const std::shared_ptr<ManagedClient>& client)
    : BaseMCRealtimeDataSession(Kind::kTransfersActivity, request, false),
      jobIds_(std::move(jobIds)),
      monitors_(std::move(monitors)),
      client_(client) {}

MCRealtimeTransfersActivitySession::~MCRealtimeTransfersActivitySession() {
  for (const std::shared_ptr<JobActivityMonitor>& monitor : monitors_) monitor->RemoveWatcher();
}

bool MCRealtimeTransfersActivitySession::IsValid() const {
  return BaseMCRealtimeDataSession::IsValid() && !jobIds_.empty();
}

void MCRealtimeTransfersActivitySession::FillMessage(BencodedDict& message) {
  if (jobIds_.empty()) return;
  const std::shared_ptr<ManagedClient> client = client_.lock();
  MCJobActivityMonitorSerializer serializer;
  uint64_t upload = 0;
  uint64_t download = 0;
  int64_t diskLoad = 0;
  int64_t operations = 0;
  bool found = false;
  for (const std::string& id : jobIds_) {
    BaseTransfer* transfer = client != nullptr ? client->GetTransferByJobId(id) : nullptr;
    if (transfer == nullptr) {
      LogAlways("MCRealtimeTransfersActivitySession error: not found transfer with id: %s",
                id.c_str());
      continue;
    }
    found = true;
    if (transfer->GetOwnDiscovery() != nullptr) {
      upload += static_cast<uint64_t>(std::max<int64_t>(transfer->upRate, 0));
      download += static_cast<uint64_t>(std::max<int64_t>(transfer->downRate, 0));
    }
    const std::shared_ptr<SyncFilesController>& controller = transfer->filesController;
    const std::shared_ptr<DiskIO> diskIO =
        transfer->GetRunContext() != nullptr ? transfer->GetRunContext()->diskIO.lock() : nullptr;
    if (controller != nullptr && controller->driveId >= 0 && diskIO != nullptr) {
      diskLoad += static_cast<int64_t>(diskIO->GetDriveLoad(controller->driveId) * 100);
    }
    if (const std::shared_ptr<JobActivityMonitor>& monitor = transfer->GetJobActivityMonitor()) {
      monitor->Serialize(serializer);
      operations += monitor->GetJobsPerSecond(kReadFromDisk) +
                    monitor->GetJobsPerSecond(kWriteToDisk) +
                    monitor->GetJobsPerSecond(kFileAttributes);
    }
  }
  if (upload != 0 || download != 0) {
    std::string line;
    FormatString(line, "up: %Y/s, down: %Y/s", upload, download);
    serializer.AddActivity(kTransferring, line);
  }
  const SyncMessageThread& thread = SyncMessageThread::Instance();
  const auto mt = static_cast<int64_t>(thread.GetLoad() * 100);
  const auto mtb = static_cast<int64_t>(thread.GetTaskLoad() * 100);
  if (!serializer.IsEmpty() && (diskLoad != 0 || operations != 0 || mt != 0)) {
    std::string line;
    FormatString(line, "disk: %Ld%%, mt: %Ld%%, mtb: %Ld%% iops: %z", diskLoad, mt, mtb,
                 static_cast<uint64_t>(operations));
    serializer.AddActivity(kResourceUsage, line);
  }
  if (mt > 0) {
    std::string line;
    FormatString(line,
                 "%d%% mt load [process message: avg %Luus, max %Luus; process internal tick: "
                 "avg %Luus, max %Luus]",
                 static_cast<int>(mt), static_cast<uint64_t>(thread.GetProcessMessageAverage()),
                 static_cast<uint64_t>(thread.GetProcessMessageMax()),
                 static_cast<uint64_t>(thread.GetInternalTickAverage()),
                 static_cast<uint64_t>(thread.GetInternalTickMax()));
    serializer.AddActivity(kMessageThread, line);
  }
  message.InsertString("m", "activity");
  message.InsertString("activity", found ? serializer.Build().ToJson() : std::string("[]"));
}
