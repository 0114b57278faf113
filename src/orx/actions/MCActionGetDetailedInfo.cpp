// get_detailed_info: a snapshot of the agent's state for diagnosis, built on
// the core thread and answered at once as JSON text: the transfers with the
// settings that differ from the defaults, the trackers, the agent-wide
// values and the agent's changed settings.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/TransferSize.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/SyncPeer.h"
#include "fs/DiskIO.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "net/TrackerController.h"
#include "net/TrackerServer.h"
#include "net/Transport.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/BencMask.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

// A TransferJob in this state is left out of the snapshot.
constexpr int32_t kJobStateExpired = 15;

// A kind outside the three known ones reads "invalid", so the snapshot can still be written.
const char* TransferKindToString(int32_t kind) {
  switch (kind) {
    case BaseTransfer::kSyncFolder:
      return "folder";
    case BaseTransfer::kTransferJob:
      return "transfer";
    case BaseTransfer::kWorkflow:
      return "workflow";
    default:
      return "invalid";
  }
}

// Setting values that hold a secret are shown as "***".
void MaskSecretSettings(BencodedDict& settings) {
  // Works in place and replaces values without adding or removing keys, so the loop's iterators
  // stay valid.
  for (auto& [name, value] : settings.AsEntity().GetMapUnchecked()) {
    const size_t dot = name.rfind('.');
    const std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
    // Both the full name and the part after its last dot are tested: for "a.b.c" that is "a.b.c"
    // and "c", so a sensitive key is found under a group prefix too.
    if (Bencoding::IsSensitiveKey(name) || Bencoding::IsSensitiveKey(last)) {
      // SetString also replaces a number or a list, so the masked value is a string whatever its
      // type was.
      value.SetString("***");
    }
  }
}

// The transfer must have a files controller, as it is dereferenced unchecked; WriteTransfer tests
// for it before the call. diskIO may be null.
void WriteFilesController(BaseTransfer& transfer, DiskIO* diskIO, BencodedDict& fs) {
  const SyncFilesController& controller = *transfer.filesController;
  fs.InsertString("path", controller.GetFolderRootPath());
  fs.InsertBool("indexing", controller.IsIndexing());
  fs.InsertBool("indexing_new_files", transfer.IsIndexing());
  // The counter is 64 bits wide and the field 32, so it is clamped before the cast: 3000000000 is
  // written as 2147483647 instead of wrapping to a negative number. The two counts below are
  // treated the same way.
  fs.InsertInt("remote_files_to_process",
               static_cast<int32_t>(std::min<uint64_t>(controller.GetRemoteFilesToProcess(),
                                                       std::numeric_limits<int32_t>::max())));
  // Entries with file-system error records, a locked file's among them:
  // both keys give the one count.
  const auto entriesWithErrors = static_cast<int32_t>(std::min<uint64_t>(
      controller.entriesWithErrors, std::numeric_limits<int32_t>::max()));
  fs.InsertInt("locked_files", entriesWithErrors);
  fs.InsertInt("fs_errors_number", entriesWithErrors);
  fs.InsertInt("invalidated_files",
               static_cast<int32_t>(std::min<uint64_t>(controller.invalidatedFileCount,
                                                       std::numeric_limits<int32_t>::max())));
  // The queue length belongs to the controller's drive, so transfers on the same drive show the
  // same queue.
  fs.InsertInt64("disk_io_queue_size",
                 diskIO != nullptr ? diskIO->GetQueuedJobs(controller.driveId) : 0);
  // A controller still loading has no tree yet.
  const bool hasTree = controller.HasTree();
  fs.InsertInt64("tree_allocated_size",
                 hasTree ? static_cast<int64_t>(controller.GetTree().GetAllocatedBytes()) : 0);
  fs.InsertInt64("tree_unused_size",
                 hasTree ? static_cast<int64_t>(controller.GetTree().GetFreeBytes()) : 0);
  BencodedDict& queues = fs.InsertDict("job_queues_size")->AsDict();
  // Indexed by priority minus one: counter 1 is "idle" and counter 5 is "realtime". The names must
  // keep this order, and their number must match the loop's upper bound.
  const char* const names[] = {"idle", "low", "normal", "high", "realtime"};
  for (uint32_t priority = 1; priority <= 5; ++priority) {
    queues.InsertInt64(names[priority - 1], static_cast<int64_t>(controller.GetCounter(priority)));
  }
}

void WritePeer(const SyncPeer& peer, BencodedDict& entry) {
  entry.InsertString("id", peer.GetPeerID().ToString());
  entry.InsertBool("online", peer.IsOnline());
  entry.InsertString("name", peer.GetReportedName());
  entry.InsertInt("last_seen", static_cast<int32_t>(peer.GetLastSeen()));
  entry.InsertInt("last_availability_synced", static_cast<int32_t>(peer.fullAvailabilityTime));
  entry.InsertInt("last_state_synced", static_cast<int32_t>(peer.stateSyncTime));
  entry.InsertInt("last_synced", static_cast<int32_t>(peer.GetLastSyncCompleted()));
  entry.InsertInt64("download_queue_size", static_cast<int64_t>(peer.GetDownloadQueue().size()));
  entry.InsertInt64("download_set_size", static_cast<int64_t>(peer.CountDownloading()));
  std::string address;
  // An offline peer has no current address to show, so the last one it was reached at is written
  // under the same key.
  FormatString(address, "%A", peer.IsOnline() ? &peer.GetAddress() : &peer.GetLastAddress());
  entry.InsertString("address", address);
  entry.InsertString("tunnel_transport", TransportToString(peer.GetTransport()));
}

void WriteTrackers(BencodedList& trackers) {
  // The controller's list holds weak pointers; a server destroyed since it was listed is skipped.
  // The locked pointer keeps the others alive while their entry is written.
  for (const std::weak_ptr<Tracker::Server>& weak : Tracker::Controller::Instance().GetServers()) {
    const std::shared_ptr<Tracker::Server> server = weak.lock();
    if (!server) continue;
    // A local copy, because FormatString is handed a pointer into it below.
    const TrackerAddress pair = server->GetAddressPair();
    BencodedDict& entry = *trackers.AppendDict();
    std::string address;
    // Family 28 selects the IPv6 half of the pair and any other value the IPv4 half.
    FormatString(address, "%A", server->GetAddressFamily() == 28 ? &pair.ipv6 : &pair.ipv4);
    entry.InsertString("address", address);
    entry.InsertString("protocol", server->GetTransport() == TRANSPORT::uTP ? "uTP" : "TCP");
    entry.InsertBool("connected", server->IsConnected());
  }
}

// Fills one element of "transfers". Some keys depend on the transfer: "sett" needs a setting that
// differs from the defaults, "transfer_type" and "state" need a TransferJob, and "fs" needs a
// files controller. "peers" is written in any case, empty when there is no peer list.
void WriteTransfer(BaseTransfer& transfer, const TransferSettings& defaults, DiskIO* diskIO,
                   BencodedDict& entry) {
  entry.InsertString("id", transfer.GetFolderIdString());
  entry.InsertString("type", TransferKindToString(transfer.GetKind()));
  entry.InsertString("status", transfer.GetStatus());
  entry.InsertString("name", transfer.GetDisplayName());
  entry.InsertInt("priority", transfer.GetPriority());
  if (transfer.settings) {
    BencodedDict& sett = entry.InsertDict("sett")->AsDict();
    // The dictionary has to be in the entry before it can be filled, so an empty one is taken out
    // again afterwards. Masking must come after the differences are written, or there would be
    // nothing yet to mask.
    transfer.settings->SerializeDifferences(sett, defaults);
    if (sett.AsEntity().GetMapUnchecked().empty()) {
      entry.Delete("sett");
    } else {
      MaskSecretSettings(sett);
    }
  }
  ManagedClient::WriteFolderErrors(transfer, entry);
  if (const auto* job = dynamic_cast<const TransferJob*>(&transfer)) {
    std::string type;
    job->GetJobTypeName(type);
    entry.InsertString("transfer_type", type);
    entry.InsertString("state", job->GetStateName());
  }
  ManagedClient::SerializeTransferStats(entry.InsertDict("statistics")->AsDict(), transfer.stats);
  // "size", and "filePolicy" for file-policy counters.
  transfer.GetTransferSizeOrEmpty().ToJson(entry);
  if (transfer.filesController) {
    WriteFilesController(transfer, diskIO, entry.InsertDict("fs")->AsDict());
  }
  BencodedList& peers = entry.InsertList("peers")->AsList();
  // Holding the shared pointer keeps this list alive through the loop even if the transfer
  // replaces its own.
  if (const std::shared_ptr<const BaseTransfer::PeerList> list = transfer.GetPeers()) {
    for (const std::shared_ptr<SyncPeer>& peer : *list) {
      if (peer) WritePeer(*peer, *peers.AppendDict());
    }
  }
}

}  // namespace

// The offset is cut to whole hours: 7200 seconds gives "GMT+2", 19800 gives "GMT+5" and -18000
// gives "GMT-5".
std::string MCActionsHandler::FormatLocalDate(time_t now) {
  struct tm local = {};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff;
  std::string text;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The minus sign comes
  // from %d itself, so "+" is added for offsets above -3600 and not just from 0 up: -1800 divides
  // to 0 and prints as "GMT+0", while -3600 prints as "GMT-1".
  FormatString(text, "%04d/%02d/%02d %02d:%02d:%02d GMT%s%d", local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               offset > -3600 ? "+" : "", static_cast<int>(offset / 3600));
  return text;
}

bool MCActionsHandler::ActionGetDetailedInfo(const std::string& token, const BencodedDict&) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (!client) return true;
  // A fresh settings object holding nothing but the registered defaults; the transfers' settings
  // and the agent's are both compared with it.
  auto defaults = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*defaults);
  SyncManager* manager = SyncManager::Instance();

  BencEntity document(BENC_DICT);
  BencodedDict& root = document.AsDict();
  BencodedList& transfers = root.InsertList("transfers")->AsList();
  // Locked once for the whole snapshot; when it is already gone, the queue sizes read 0.
  const std::shared_ptr<DiskIO> diskIO = GetDiskIO().lock();
  // Without a manager "transfers" stays an empty list and "base" lacks the peer id, name, torrent
  // count and limits, but the rest is still answered.
  if (manager != nullptr) {
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      // A transfer being deleted is passed over before any part of it is read.
      if (transfer->IsDeletePending()) continue;
      const auto* job = dynamic_cast<const TransferJob*>(transfer);
      if (job != nullptr && job->GetJobState() == kJobStateExpired) continue;
      WriteTransfer(*transfer, *defaults, diskIO.get(), *transfers.AppendDict());
    }
  }
  WriteTrackers(root.InsertList("trackers")->AsList());

  BencodedDict& base = root.InsertDict("base")->AsDict();
  client->SerializeCoreErrors(base.InsertList("errors")->AsList());
  if (manager != nullptr) {
    base.InsertString("peerid", PeerID::GetCurrent().ToString());
    base.InsertString("name", manager->GetDeviceName());
    base.InsertInt64("torrents_count",
                     static_cast<int64_t>(manager->GetTorrentController().GetLoadedTorrentCount()));
    BencodedDict& limits = base.InsertDict("limits")->AsDict();
    limits.InsertInt64("up", manager->GetEffectiveUploadLimit());
    limits.InsertInt64("down", manager->GetEffectiveDownloadLimit());
  }
  BencodedDict& cpu = base.InsertDict("cpu")->AsDict();
  // sysconf returns -1 when it can't tell; that becomes 0 and not a negative core count.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  cpu.InsertInt("cores", cores > 0 ? static_cast<int32_t>(cores) : 0);
  cpu.InsertString("model", SyncPlatformAPI::GetCpuModel());
  base.InsertString("date", FormatLocalDate(time(nullptr)));

  BencodedDict& settings = root.InsertDict("settings")->AsDict();
  // The settings group and the agent's differences share one dictionary, so masking comes last and
  // covers both; a value added after it would go out unmasked.
  Settings::WriteGroup(settings, 0xC0);
  std::shared_ptr<TransferSettings> agent =
      client->GetRunContext() ? client->GetRunContext()->settings.Get() : nullptr;
  if (agent) agent->SerializeDifferences(settings, *defaults);
  MaskSecretSettings(settings);

  SendActionInfo(token, document.ToJson(), kActionReply, nullptr, true);
  return true;
}
