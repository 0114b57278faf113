/*
 * Keeps the state shared by folder, transfer and workflow jobs and answers questions about it:
 * identity, idleness, path checks, and whether indexing must finish before syncing. Construction
 * has two stages: the plain constructor builds parts that work without a run context, and the
 * second one replaces those that depend on settings. InitFromParams then supplies the path and
 * key. The files controller, torrent controller and folder key may each be absent, so the methods
 * using them decide what absence means. SettingsLevel picks the settings that the indexing check
 * reads.
 */
#include "transfer/BaseTransfer.h"

#include <cinttypes>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs/RecheckLockedFilesJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/DiskInfo.h"
#include "logging/Log.h"
#include "net/DiscoverySettings.h"
#include "net/KnownHosts.h"
#include "net/NetQuota.h"
#include "net/util/SockAddr.h"
#include "orx/HistoryReporter.h"
#include "orx/TransferEventHandler.h"
#include "statistics/Stat.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/PathMacros.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/SystemResources.h"

namespace {

// Bits of prioritize_initial_indexing_mode.
constexpr int32_t kPrioritizePendingInitialScan = 0x1;
constexpr int32_t kPrioritizeRunningScan = 0x2;
// Blocks nothing by itself: it lets the two scan bits count when lazy indexing is off.
constexpr int32_t kPrioritizeWithoutLazyIndexing = 0x4;
// Compared with the whole mode rather than tested as a bit, so 0x40000001 is not "always" and acts
// like 0x1.
constexpr int32_t kPrioritizeAlways = 0x40000000;

}  // namespace

BaseTransfer::BaseTransfer(Kind kind) : kind_(kind) {
  // Holds the raw pointer, not the object: dropping the last token reference frees the pointer's
  // cell and never deletes the transfer.
  selfToken_ = std::make_shared<BaseTransfer*>(this);
  eventsLog_ = std::make_unique<TransferEventHandler>(TransferEventsServices::Default(),
                                                      &HistoryReporter::Instance(), transferId);
  mergeController_ = std::make_unique<ConcurrentMergeController>(nullptr);
  SetErrorHandler(folderState);
  knownHosts_ = std::make_unique<KnownHosts>(nullptr);
  activePeerLimitTime_ = CachedMonotonicSeconds();
  quotaOwner_ = std::make_unique<Quota::Transfer>(NetQuota::Instance().GetLinks());
}

BaseTransfer::BaseTransfer(Kind kind, const std::shared_ptr<RunContext>& runContext)
    : BaseTransfer(kind) {
  runContext_ = RunContext::Copy(runContext);
  manager_ = SyncManager::Instance();
  if (manager_ != nullptr) torrentController_ = &manager_->GetTorrentController();
  // The transfer's own level is built from the context's settings before taking their place there.
  // In the opposite order the inherited level would already be gone. Afterwards the context and
  // this transfer share one settings object.
  settings = std::make_shared<TransferSettings>(runContext_->settings.Get());
  runContext_->settings = settings;
  // Replaces the controller that the delegated constructor made with null settings; the known
  // hosts below are rebuilt likewise with the run context.
  mergeController_ = std::make_unique<ConcurrentMergeController>(settings);
  const TransferSettings& level = *settings;
  jobActivityMonitor_ = std::make_shared<JobActivityMonitor>(
      level.GetInt(TransferSettings::kDetectStuckJobsTimeout), false);
  knownHosts_ = std::make_unique<KnownHosts>(runContext_);
}

// The text is filled in on the first call made with a key and reused after that. Without a key the
// empty text is returned and the next call tries again. A text already set through SetMCInfo wins
// over the key's.
const std::string& BaseTransfer::GetFolderIdString() {
  if (mcInfo.jobIdText.empty() && folderKey) mcInfo.jobIdText = folderKey->GetHexID();
  return mcInfo.jobIdText;
}

BaseTransfer::PathMacroResult BaseTransfer::ExpandPathMacros(const std::string& path,
                                                             const BaseTransfer* transfer) {
  PathMacroResult result;
  // The two markers match only as the entire path: "%USERDEFINED%/docs" falls through to the
  // ordinary pattern expansion below.
  if (path == "%USERDEFINED%") {
    result.kind = 1;
    // Kind 1 with neither path nor error filled in here tells the caller that the marker was
    // recognised but no path is available.
    if (transfer == nullptr || !transfer->isDisconnectable_) return result;
    if (transfer->GetTransferType() == kWorkflow) {
      result.error = "a scripted command job has no user-defined path";
      return result;
    }
    result.path = transfer->GetUserDefinedPath();
    return result;
  }
  if (path == "%GETFILES%") {
    result.kind = 2;
    return result;
  }
  static const std::map<std::string, std::string> kNoPatterns;
  ExpandedPath expanded =
      ::ExpandPathMacros(path, transfer != nullptr ? transfer->GetPathPatterns() : kNoPatterns);
  result.path = std::move(expanded.path);
  result.error = std::move(expanded.error);
  return result;
}

void BaseTransfer::TransferTypeToString(std::string& out, int32_t type) {
  switch (type) {
    case kSyncFolder:
      out = "folder";
      break;
    case kTransferJob:
      out = "transfer";
      break;
    case kWorkflow:
      out = "workflow";
      break;
    default:
      out = "invalid";
  }
}

void BaseTransfer::SetMCInfo(const MCInfo& info) {
  mcInfo = info;
  UpdateEventsLogIdentity();
}

void BaseTransfer::UpdateEventsLogIdentity() {
  eventsLog_->SetTransferId(transferId);
  // The text alone does not prove there is a job, since GetFolderIdString may have stored the
  // folder's hex ID in it. The job number decides, and 0 logs an empty job ID.
  eventsLog_->SetJobId(mcInfo.jobId != 0 ? mcInfo.jobIdText : std::string());
  eventsLog_->SetName(GetDisplayName());
}

void BaseTransfer::SetStartId(int64_t startId) {
  // Zero and negative values leave the old ID in place; cast to unsigned, -1 would become
  // 18446744073709551615.
  if (startId > 0) mcInfo.startId = static_cast<uint64_t>(startId);
}

void BaseTransfer::SetInitialSyncingState(int32_t state) {
  if (state == initialSyncingState_) return;
  initialSyncingState_ = state;
  LogDebug(LogCategory::kCore, "SF[%R]: changed initial syncing state to %d", &GetLogTag(), state);
}

void BaseTransfer::SetMetadata(const std::string& metadata) {
  eventMeta = metadata;
  // Fires on every call, even when the text is unchanged.
  listeners_.Fire(&SyncCoreListener::OnTransferPathChanged, this, 1);
}

void BaseTransfer::SetMetadata(const char* metadata) {
  // Null becomes the empty text, because building a std::string from a null pointer is undefined.
  SetMetadata(std::string(metadata != nullptr ? metadata : ""));
}

void BaseTransfer::SetPriority(int32_t priority) {
  // An unchanged priority stops here, so the torrent controller hears only of changes. Without a
  // folder key the new value is stored but not passed on.
  if (priority == GetPriority()) return;
  IPrioritized::SetPriority(priority);
  if (folderKey && torrentController_ != nullptr)
    torrentController_->SetSharePriority(priority, shareId);
}

void BaseTransfer::AddFilesScanned(int64_t count) {
  filesScanned += count;
}

void BaseTransfer::AddIndexed(int64_t bytes, int64_t files) {
  // Two separate atomic additions: a reader in between can see the new byte count with the old
  // file count.
  bytesIndexed.fetch_add(bytes);
  filesIndexed.fetch_add(files);
}

void BaseTransfer::AddBytesDeduplicated(int64_t bytes) {
  bytesDeduplicated += bytes;
}

std::shared_ptr<TransferSize> BaseTransfer::GetTransferSize() {
  // The size object must have been set before anyone asks for it; a null one is a programming
  // error, not an answer.
  if (transferSize_ == nullptr) ASSERT_FATAL();
  return transferSize_;
}

void BaseTransfer::OnBytesSent(uint64_t bytes) {
  Stat::Instance().AddDataUpBytes(bytes);
  // Sent bytes go in the meter's first argument and received bytes in the second, each call adding
  // zero to the other direction.
  payloadRateMeter_.Add(bytes, 0);
}

void BaseTransfer::OnBytesReceived(uint64_t bytes) {
  Stat::Instance().AddDataDownBytes(bytes);
  payloadRateMeter_.Add(0, bytes);
}

// Nothing is copied: the pointer aliases peers_ itself, so a holder sees later additions and
// removals.
std::shared_ptr<const FilesControllerListener::PeerList> BaseTransfer::GetPeers() {
  // Shares the self token's ownership: the list lives as long as the answer
  // is held, and the transfer outlives every holder on the core thread.
  return std::shared_ptr<const PeerList>(selfToken_, &peers_);
}

// The entries are owned by this call, so without a files controller they are simply destroyed.
void BaseTransfer::OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>> entries,
                                     const std::shared_ptr<SyncPeer>& peer) {
  // Peers carry no address of their own yet: the log shows an empty one.
  if (filesController) filesController->OnFilesFromRemote(std::move(entries), peer, SockAddr());
}

bool BaseTransfer::IsFilesControllerIdle() const {
  // No controller counts as idle, and below as loaded, so callers waiting for either do not wait
  // for something that does not exist.
  return filesController == nullptr || filesController->IsIdle();
}

bool BaseTransfer::IsFilesControllerLoaded() const {
  return filesController == nullptr || filesController->initialized;
}

void BaseTransfer::RecheckLockedFiles() {
  if (filesController && filesController->recheckLockedFiles) {
    filesController->recheckLockedFiles->ForceRun("Recheck locked files");
  }
}

bool BaseTransfer::IsIdle() const {
  if (!mergeController_->IsIdle() || !merges_.empty()) return false;
  // A download held for want of space is a sync stopped, not one done.
  const SyncFileEntry* held = noSpaceEntry_.Get();
  if (held != nullptr && held->IsCreated(true)) return false;
  // So is a file waiting to be written again after a failed write.
  if (HasWriteFailures()) return false;
  return filesController == nullptr || filesController->IsIdle();
}

// Adds unfinished torrents of the share to the conditions of IsIdle. Without a files controller it
// answers true at once, even while merges are pending, where IsIdle would say false.
bool BaseTransfer::IsIdleForReceive() const {
  if (filesController == nullptr) return true;
  if (!IsIdle()) return false;
  return torrentController_ == nullptr || !folderKey ||
         !torrentController_->HasUnfinishedTorrentsOfShare(shareId);
}

bool BaseTransfer::IsStopped() const {
  // A transfer that never started counts as stopped too, whatever the stop reasons say.
  return !folderState->IsStarted() || folderState->IsStoppedBy(FolderState::kAnyReason);
}

SYNC_ERROR BaseTransfer::CheckFolderPath(const std::string& path) {
  const SyncManager* manager = SyncManager::Instance();
  // Comes first so that a restricted path is neither probed nor created. Without a manager this
  // check is skipped.
  if (manager != nullptr && !manager->CheckPathAccess(path, 0)) return SE_FS_RESTRICTED_AREA;
  if (IsExistingFolder(path.c_str()))
    return CanReadAndWrite(path.c_str()) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
  // A missing folder is created only when no default folder location is set, or there is no
  // manager; otherwise its absence is reported.
  if (manager != nullptr && !manager->GetDefaultFolderLocation(false).empty())
    return SE_FS_NO_FOLDER;
  return CreateDirectories(path.c_str()) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
}

void BaseTransfer::RaiseTransferError(int32_t scope, SYNC_ERROR code, const std::string& text) {
  folderState->HandleTransferError(std::make_shared<TransferCriticalError>(scope, code, text));
}

void BaseTransfer::CloseTorrents(const char* reason) {
  if (folderKey && torrentController_ != nullptr)
    torrentController_->RemoveTorrentsOfShare(shareId, reason);
}

void BaseTransfer::OnAgentTagsChanged(const AgentTags& tags) {
  tagConditions_.Recheck(tags);
}

void BaseTransfer::ReloadDiscoverySettings() {
  LogDebug(LogCategory::kCore, "SF[%R]: no discovery settings to reload yet", &GetLogTag());
}

bool BaseTransfer::IsInterfaceAllowed(int32_t connectionType,
                                      const std::string& networkName) const {
  // Either condition is enough. With a minimum of 2, types 2 and up pass on any network, while
  // type 1 passes only on a listed network name.
  return connectionType >= minAllowedInterface || allowedSsids.contains(networkName);
}

std::string BaseTransfer::GetDisplayName() const {
  // A given name wins; otherwise the last path component serves, so "/srv/photos/" gives "photos".
  // The loop stops at one character, which keeps "/" from being stripped to nothing before the
  // search.
  if (!name.empty()) return name;
  std::string path = folderPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const ByteVector& BaseTransfer::GetLogTag() const {
  // Works before a key is set, so log lines can use it at any stage.
  return folderKey ? folderKey->GetLogTag() : FolderKey::NoKeyTag();
}

void BaseTransfer::InitFromParams(FolderParams& params, ListenerList<SyncCoreListener*>&,
                                  const std::shared_ptr<DiskIO>&) {
  // Must run before the path is read on the next line, which takes the resolved value.
  params.ResolvePath();
  folderPath = params.path;
  // Through SetFolderKey: the key's console-token flag follows the
  // settings, or the folder's tunnels refuse every peer's key exchange.
  SetFolderKey(params.key);
  storageBridge = params.storageBridge;
  selective = params.selective;
}

bool BaseTransfer::IsBlockedByInitialIndexing(const SyncPeer* peer) const {
  // A local shared reference keeps the controller alive through all the checks below.
  const std::shared_ptr<SyncFilesController> controller = filesController;
  if (controller == nullptr) return false;
  // A controller of files added by absolute path has no folder to index
  // first: its sources are hashed before it commits.
  if (controller->GetFolderRootPath().empty() && !controller->IsVirtualKind()) return true;
  const TransferSettings& level = SettingsLevel();
  if (!level.GetBool(TransferSettings::kPrioritizeInitialIndexing)) return false;
  const int32_t mode = level.GetInt(TransferSettings::kPrioritizeInitialIndexingMode);
  if (mode == 0) return false;
  if (mode == kPrioritizeAlways) return true;
  // From here on the mode bits matter only for a folder whose periodic scan is allowed; "always"
  // has already been answered above.
  if (!controller->IsPeriodicScanAllowed()) return false;
  // A high-availability follower syncs with its siblings whatever it
  // indexes.
  if (peer != nullptr && controller->GetShare().clusterRole > 4 && peer->GetPeerType() <= 1) {
    return false;
  }
  // With lazy indexing off, mode 3 (0x1 and 0x2) never blocks, while mode 7 adds 0x4 and does.
  // Mode 4 alone passes this test but matches neither scan condition below.
  if (!level.GetBool(TransferSettings::kLazyIndexing) &&
      (mode & kPrioritizeWithoutLazyIndexing) == 0) {
    return false;
  }
  // Covers the time before the first scan has finished its pending state, even if no scan is
  // running; the last line covers any running periodic scan.
  if (controller->initialScanPending && (mode & kPrioritizePendingInitialScan) != 0) return true;
  return controller->IsPeriodicScanRunning() && (mode & kPrioritizeRunningScan) != 0;
}

const TransferSettings& BaseTransfer::SettingsLevel() const {
  // The nearest level wins: the transfer's own, then the manager's, then the global one. The
  // reference does not keep that level alive, so it should not be held after the settings are
  // replaced.
  if (settings) return *settings;
  if (const SyncManager* manager = SyncManager::Instance())
    return *manager->GetRunContext()->settings;
  return TransferSettings::Global();
}
