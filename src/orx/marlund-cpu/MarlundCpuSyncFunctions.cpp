#include "orx/marlund-cpu/MarlundCpuSyncFunctions.h"

#include <strings.h>

#include <stdexcept>
#include <utility>

#include "core/CoreClock.h"
#include "core/FolderAdmission.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "orx/marlund-cpu/MarlundCpuJobImpl.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "util/BencodedDict.h"
#include "util/PathMacros.h"
#include "util/PathUtil.h"
#include "util/posix/OSInfo.h"
#include "util/posix/PosixUtil.h"

namespace MarlundCpu {

namespace {

constexpr const char* kListenerName = "marlundCpuTransfer";
constexpr const char* kMalformedSyncCommand = "sync command is incorrectly formatted";
// Seconds between two checks that the per-second tick makes on its own.
constexpr time_t kRecheckSeconds = 60;

time_t DefaultClock() {
  return static_cast<time_t>(CachedMonotonicSeconds());
}

TimedBasicSyncFunction::Clock& ClockHolder() {
  static TimedBasicSyncFunction::Clock clock = &DefaultClock;
  return clock;
}

std::string ExpandLocation(const std::string& text) {
  if (text.empty()) return std::string();
  return NormalizePath(ReplacePathMacros(text, {}));
}

// The canonical form of path (links resolved as far as it exists); empty
// when it cannot be resolved.
std::string Canonical(const std::string& path) {
  std::string out;
  return ResolveCanonicalPath(path, out) ? out : std::string();
}

bool IsSameOrInside(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (path == root || root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// The agent's own files are no place for the console's folders: a location
// or a listed file that folder admission refuses (the storage folder, a
// place inside it or one that holds it, a relative path), one the core's
// access rules refuse, one outside the folders storage while the console's
// access is restricted, or one that cannot be resolved is refused.
void CheckAllowedPath(const std::string& path) {
  const std::string refusal = "Location is not allowed: " + path;
  if (Canonical(path).empty()) throw std::runtime_error(refusal);
  if (const ErrorInfo refused = CheckFolderLocation(path); refused.IsError()) {
    throw std::runtime_error(refusal + " (" + refused.GetMessage() + ")");
  }
  const SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  if (!manager->CheckPathAccess(path, 0)) throw std::runtime_error(refusal);
  const std::shared_ptr<RunContext>& context = manager->GetRunContext();
  if (context != nullptr && context->settings != nullptr &&
      context->settings->GetBool(TransferSettings::kMcRestrictedAccess) &&
      !ManagedClient::IsPathAllowed(path)) {
    throw std::runtime_error(refusal);
  }
}

bool SameFileLists(const BasicSyncFunction::FileList& a, const BasicSyncFunction::FileList& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::string JoinTexts(const std::vector<std::string>& texts, const char* separator) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

}  // namespace

const std::vector<std::string>& GetMachineTraits() {
  static const std::vector<std::string> traits = [] {
    const OSInfo& info = GetOSInfo();
    std::vector<std::string> list = {info.System(), info.Machine(), info.Release(), info.Version()};
    for (std::string& trait : list) {
      if (trait.empty()) trait = "unknown";
    }
    return list;
  }();
  return traits;
}

std::string ChooseLocation(const BencEntity* location, const std::vector<std::string>& traits) {
  if (location == nullptr) throw std::runtime_error("Location attribute is missing");
  if (location->IsString()) return ExpandLocation(std::string(location->GetStringView()));
  if (!location->IsDict()) {
    throw std::runtime_error("Location should be either string or dictionary");
  }
  for (const std::string& trait : traits) {
    for (const auto& [key, value] : location->GetMapUnchecked()) {
      const std::string name(key.data(), key.size());
      if (name.size() != trait.size() ||
          strncasecmp(name.c_str(), trait.c_str(), name.size()) != 0 ||
          name.find('\0') != std::string::npos) {
        continue;
      }
      if (!value.IsString()) throw std::runtime_error("Location should be a string");
      return ExpandLocation(std::string(value.GetStringView()));
    }
  }
  throw std::runtime_error("No suitable location found for traits of this machine, traits=" +
                           JoinTexts(traits, ", "));
}

std::string MaskSecret(const std::string& secret) {
  const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 0);
  if (!key) return "...";
  return key->GetHexID().substr(0, 4) + "...";
}

// ---- BasicSyncFunction

BasicSyncFunction::BasicSyncFunction(const BencodedDict& message,
                                     std::weak_ptr<ITaskCallback> callback, const char* secretKey)
    : AbstractRequest(message, std::move(callback)) {
  // A malformed request is answered with its error when it starts, as a
  // failure of the command, not dropped as a request the job cannot make.
  try {
    ReadForm(message, secretKey);
  } catch (const std::exception& failure) {
    formError_ = failure.what();
  }
}

void BasicSyncFunction::ReadForm(const BencodedDict& message, const char* secretKey) {
  const BencEntity* opts = message.Find("opts");
  if (opts == nullptr || !opts->IsDict()) throw std::runtime_error(kMalformedSyncCommand);
  const BencodedDict& options = opts->AsDict();
  if (const BencEntity* secret = options.Find(secretKey); secret != nullptr && secret->IsString()) {
    secret_ = std::string(secret->GetStringView());
  }
  location_ = ChooseLocation(options.Find("location"), GetMachineTraits());
  if (const BencEntity* files = options.Find("files"); files != nullptr && files->IsList()) {
    fileList_ = std::make_shared<std::vector<std::string>>();
    for (const BencEntity& file : files->GetVectorUnchecked()) {
      if (!file.IsString()) ASSERT_FAILED();
      fileList_->push_back(file.IsString() ? std::string(file.GetStringView()) : std::string());
    }
  }
  if (const BencEntity* preferences = options.Find("options");
      preferences != nullptr && preferences->IsDict()) {
    folderOptions_ = *preferences;
  }
  if (const BencEntity* retry = message.Find("retry"); retry != nullptr && retry->IsInteger()) {
    retryCount_ = static_cast<int32_t>(retry->GetInt64(0));
  }
  if (secret_.empty() || location_.empty()) throw std::runtime_error(kMalformedSyncCommand);
  CheckAllowedPath(location_);
}

void BasicSyncFunction::ThrowFormError() const {
  if (!formError_.empty()) throw std::runtime_error(formError_);
}

void BasicSyncFunction::SetFormError(const std::string& text) {
  if (formError_.empty()) formError_ = text;
}

BasicSyncFunction::~BasicSyncFunction() {
  BasicSyncFunction::StopListening();
}

MarlundCpuSyncFolder* BasicSyncFunction::GetFolder() const {
  if (folder_ == nullptr) return nullptr;
  // Held by id: a folder that went meanwhile is not touched.
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->FindTransferPosition(folderId_, nullptr) != folder_) {
    return nullptr;
  }
  return folder_;
}

MarlundCpuSyncFolder* BasicSyncFunction::FolderOf(BaseTransfer* transfer) const {
  MarlundCpuSyncFolder* folder = GetFolder();
  return folder != nullptr && static_cast<BaseTransfer*>(folder) == transfer ? folder : nullptr;
}

void BasicSyncFunction::AttachFolder(MarlundCpuSyncFolder* folder) {
  folder_ = folder;
  folderId_ = folder != nullptr ? folder->transferId : 0;
}

MarlundCpuSyncFolder* BasicSyncFunction::CreateFolder() {
  const std::shared_ptr<ITaskCallback> job = GetCallback().lock();
  if (!job) throw std::runtime_error("Failed creating sync folder at " + location_ + " err=0");
  MarlundCpuSyncFolder* folder = job->AcquireSyncFolder(
      secret_, location_, [this](BencodedDict& policy) { FillFolderSettings(policy); });
  if (folder == nullptr) {
    throw std::runtime_error("Failed creating sync folder at " + location_ + " err=0");
  }
  if (fileList_ && folder->filesController != nullptr && folder->filesController->IsVirtualKind()) {
    folder->filesController->SetPathForDiskIO(location_);
  }
  reportedHash_ = folder->GetLastTreeHash();
  LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
           "Added new folder key=%s location=%s id=%Lu", MaskSecret(secret_).c_str(),
           location_.c_str(), static_cast<unsigned long long>(folder->transferId));
  return folder;
}

void BasicSyncFunction::FillFolderSettings(BencodedDict& policy) {
  // The dictionary keeps a key's first value: what the request sets goes in
  // place of what the policy held.
  policy.Delete("path");
  policy.InsertString("path", location_);
  policy.Delete("secret");
  policy.InsertString("secret", secret_);
  BencEntity* preferences = policy.Find("preferences");
  if (preferences == nullptr || !preferences->IsDict()) {
    policy.Delete("preferences");
    preferences = policy.InsertDict("preferences");
  }
  for (const auto& [key, value] : folderOptions_.GetMapUnchecked()) {
    const std::string name(key.data(), key.size());
    preferences->AsDict().Delete(name.c_str());
    preferences->AsDict().ReplaceCopy(name.c_str(), value);
  }
  // A folder entry's preferences make it selective unless they say
  // otherwise: a whole folder must say so, or it would receive nothing.
  if (!fileList_ && preferences->AsDict().Find("sync_level") == nullptr) {
    preferences->AsDict().InsertInt64("sync_level", 0);
  }
  if (fileList_) {
    preferences->AsDict().Delete("sync_level");
    preferences->AsDict().InsertInt64("sync_level", 1);
    preferences->AsDict().Delete("enable_placeholders");
    preferences->AsDict().InsertInt64("enable_placeholders", 0);
  }
}

bool BasicSyncFunction::Execute(ActiveList& active) {
  ThrowFormError();
  std::shared_ptr<BasicSyncFunction> earlier;
  for (const std::shared_ptr<AbstractRequest>& request : active) {
    if (request->ConflictsWith(*this) != nullptr) {
      throw std::runtime_error("Location " + location_ + " is being used for other transfer");
    }
    if (request->IsSameAs(*this) != nullptr) {
      earlier = std::dynamic_pointer_cast<BasicSyncFunction>(request);
      break;
    }
  }
  MarlundCpuSyncFolder* folder = nullptr;
  if (earlier) {
    if (!IsNewerThan(*earlier)) {
      throw std::runtime_error("Sync message for " + MaskSecret(secret_) + " is expired, ignored");
    }
    folder = earlier->GetFolder();
    earlier->Cancel(false);
    if (folder != nullptr) {
      LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
               "Reusing existing folder id=%Lu from previous command",
               static_cast<unsigned long long>(folder->transferId));
    }
  }
  if (folder == nullptr) folder = CreateFolder();
  AttachFolder(folder);
  reportedHash_ = folder->GetLastTreeHash();
  folder->AddListener(ListenerList<SyncCoreListener*>::Entry(this, kListenerName));
  ApplyFileList();
  return !CheckFolder(*folder);
}

AbstractRequest* BasicSyncFunction::ConflictsWith(const AbstractRequest& other) {
  const auto* sync = dynamic_cast<const BasicSyncFunction*>(&other);
  if (sync == nullptr || sync->location_ != location_) return nullptr;
  return sync->secret_ != secret_ || !SameFileLists(sync->fileList_, fileList_) ? this : nullptr;
}

AbstractRequest* BasicSyncFunction::IsSameAs(const AbstractRequest& other) {
  const auto* sync = dynamic_cast<const BasicSyncFunction*>(&other);
  if (sync == nullptr) return nullptr;
  return sync->secret_ == secret_ && sync->location_ == location_ &&
                 SameFileLists(sync->fileList_, fileList_)
             ? this
             : nullptr;
}

void BasicSyncFunction::Cancel(bool removeFolder) {
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  MarlundCpuSyncFolder* folder = GetFolder();
  StopListening();
  const std::shared_ptr<ITaskCallback> job = GetCallback().lock();
  if (!job) return;
  if (removeFolder && folder != nullptr) job->RemoveFolder(*folder);
  job->RemoveRequest(self);
}

void BasicSyncFunction::StopListening() {
  if (MarlundCpuSyncFolder* folder = GetFolder()) folder->RemoveListener(this);
  folder_ = nullptr;
  folderId_ = 0;
}

void BasicSyncFunction::ApplyFileList() {
  MarlundCpuSyncFolder* folder = GetFolder();
  if (!fileList_ || folder == nullptr || folder->filesController == nullptr) return;
  SyncFilesController& controller = *folder->filesController;
  const ByteVector& hash = controller.GetTree().CalcEntryTreeHash(false);
  if (hash.empty() || SyncFileEntryTree::IsUncalculatedHash(hash) ||
      controller.GetRemoteFilesToProcess() != 0) {
    LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
             "Folder id=%Lu waits for tree hash in order to start selecting files",
             static_cast<unsigned long long>(folder->transferId));
    return;
  }
  const std::string root = Canonical(location_);
  std::vector<std::string> missing;
  for (const std::string& path : *fileList_) {
    SyncFileEntry* entry =
        controller.GetTree().FindEntryByPath(&controller.GetTree().GetRoot(), path);
    if (entry == nullptr) {
      missing.push_back(path);
      continue;
    }
    if (entry->IsSelectedForDownload()) continue;
    // What is written stays under the location, whatever the listed path
    // holds ("..", links on disk).
    const std::string destination = Canonical(NormalizePath(PathJoin(location_, path)));
    if (destination.empty() || !IsSameOrInside(destination, root) || destination == root) {
      throw std::runtime_error("Location is not allowed: " + PathJoin(location_, path));
    }
    LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
             "Folder id=%Lu: selected file=%s to be downloaded to %s",
             static_cast<unsigned long long>(folder->transferId), path.c_str(),
             destination.c_str());
    controller.SelectFileForDownload(entry, entry->GetType() == SyncFileEntry::kTypeFolder,
                                     destination);
  }
  if (!missing.empty()) {
    throw std::runtime_error("Files are unavailable on remote peer: " + JoinTexts(missing, ", "));
  }
  fileListSelected_ = true;
}

void BasicSyncFunction::OnTransferSyncProgress(BaseTransfer* transfer) {
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  if (MarlundCpuSyncFolder* folder = FolderOf(transfer)) CheckFolder(*folder);
}

void BasicSyncFunction::OnFileDownloadCompleted(const SyncFileEntry&, BaseTransfer* transfer, int) {
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  if (MarlundCpuSyncFolder* folder = FolderOf(transfer)) CheckFolder(*folder);
}

void BasicSyncFunction::OnExclusiveMergeFinished(BaseTransfer* transfer) {
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  if (FolderOf(transfer) == nullptr) return;
  try {
    ApplyFileList();
  } catch (const std::exception& failure) {
    StopListening();
    CompleteWithError(failure.what());
  }
}

void BasicSyncFunction::OnFolderGone(BaseTransfer* transfer) {
  if (folder_ == nullptr || static_cast<BaseTransfer*>(folder_) != transfer) return;
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  // The folder is going: it is forgotten untouched, and the request ends
  // without a reply.
  folder_ = nullptr;
  folderId_ = 0;
  StopListening();
  if (const std::shared_ptr<ITaskCallback> job = GetCallback().lock()) job->RemoveRequest(self);
}

void BasicSyncFunction::OnTransferRemoved(BaseTransfer* transfer) {
  OnFolderGone(transfer);
}

void BasicSyncFunction::OnSyncFolderDestroyed(BaseTransfer* folder) {
  OnFolderGone(folder);
}

// ---- TimedBasicSyncFunction

void TimedBasicSyncFunction::SetClockForTesting(Clock clock) {
  ClockHolder() = clock != nullptr ? clock : &DefaultClock;
}

time_t TimedBasicSyncFunction::Now() {
  return ClockHolder()();
}

TimedBasicSyncFunction::TimedBasicSyncFunction(const BencodedDict& message,
                                               std::weak_ptr<ITaskCallback> callback,
                                               const char* secretKey)
    : BasicSyncFunction(message, std::move(callback), secretKey) {}

TimedBasicSyncFunction::~TimedBasicSyncFunction() {
  TimedBasicSyncFunction::StopListening();
}

bool TimedBasicSyncFunction::Execute(ActiveList& active) {
  armed_ = BasicSyncFunction::Execute(active);
  return armed_;
}

void TimedBasicSyncFunction::StopListening() {
  if (ticking_ && SyncMessageThread::Exists()) SyncMessageThread::Instance().RemoveTask(this);
  ticking_ = false;
  armed_ = false;
  BasicSyncFunction::StopListening();
}

void TimedBasicSyncFunction::OnTick() {
  if (!armed_) return;
  const time_t now = Now();
  // A check at the last arrival finds the folder still busy (its post-download
  // work, the torrent not yet released): waiting the full interval after it
  // held the reply a minute.
  const bool settling = lastArrival_ != 0 && now - lastArrival_ <= kRecheckSeconds;
  if (!settling && now - lastCheck_ <= kRecheckSeconds) return;
  MarlundCpuSyncFolder* folder = GetFolder();
  if (folder == nullptr) return;
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  CheckFolder(*folder);
}

void TimedBasicSyncFunction::OnFileDownloadCompleted(const SyncFileEntry&, BaseTransfer* transfer,
                                                     int) {
  if (FolderOf(transfer) == nullptr) return;
  lastCheck_ = 0;
  lastArrival_ = Now();
}

void TimedBasicSyncFunction::OnLocalTreeChanged(BaseTransfer* transfer) {
  if (!armed_ || lastArrival_ == 0) return;
  MarlundCpuSyncFolder* folder = FolderOf(transfer);
  if (folder == nullptr || !folder->IsDownloadQueueEmpty()) return;
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  CheckFolder(*folder);
}

bool TimedBasicSyncFunction::CheckFolder(MarlundCpuSyncFolder& folder) {
  lastCheck_ = Now();
  if (IsWaitingForFileList()) return false;
  return ReportNewHash(folder);
}

bool TimedBasicSyncFunction::ReportNewHash(MarlundCpuSyncFolder& folder) {
  ByteVector hash;
  try {
    hash = GetFolderHash(folder);
  } catch (const std::exception&) {
    // Still busy: not yet.
    return false;
  }
  if (!hash.empty() && hash != ReportedHash()) {
    ReportedHash() = hash;
    StopListening();
    Complete(hash.ToString());
    return true;
  }
  LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
           "Folder id=%Lu hash remains=%s, keep quiet",
           static_cast<unsigned long long>(folder.transferId), hash.ToString().c_str());
  return false;
}

// ---- SendFunction

SendFunction::SendFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback)
    : TimedBasicSyncFunction(message, std::move(callback), "rw_secret") {
  // Listed files are absolute paths on this machine: none may be the
  // agent's own.
  if (!GetFormError().empty()) return;
  try {
    if (const FileList& files = GetFileList()) {
      for (const std::string& file : *files) CheckAllowedPath(NormalizePath(file));
    }
  } catch (const std::exception& failure) {
    SetFormError(failure.what());
  }
}

AbstractRequest* SendFunction::IsSameAs(const AbstractRequest& other) {
  const auto* sync = dynamic_cast<const BasicSyncFunction*>(&other);
  if (sync == nullptr) return nullptr;
  return sync->GetSecret() == GetSecret() && sync->GetLocation() == GetLocation() ? this : nullptr;
}

ByteVector SendFunction::GetFolderHash(MarlundCpuSyncFolder& folder) {
  return folder.GetTreeHashForSend();
}

void SendFunction::FillFolderSettings(BencodedDict& policy) {
  BasicSyncFunction::FillFolderSettings(policy);
  if (GetFileList()) {
    policy.Delete("virtual");
    policy.InsertInt64("virtual", 1);
  }
}

void SendFunction::ApplyFileList() {
  const FileList& files = GetFileList();
  MarlundCpuSyncFolder* folder = GetFolder();
  if (!files || folder == nullptr || folder->filesController == nullptr) return;
  SyncFilesController& controller = *folder->filesController;
  if (!controller.IsVirtualKind()) {
    AssertFailed("orx/marlund-cpu/SyncCmds", 602);
    return;
  }
  for (const std::string& path : *files) {
    const PathVector components = PathVector::FromString(path, controller.GetSeparator());
    if (components.IsEmpty()) continue;
    controller.AddFile(path, std::string(components.Back()));
  }
}

bool SendFunction::CheckFolder(MarlundCpuSyncFolder& folder) {
  if (folder.filesController != nullptr && folder.filesController->IsIndexing()) return false;
  // Indexed, but the tree's hash is still to be worked out: a folder of
  // listed files has no scan whose end would bring the next check, so the
  // next tick checks again rather than a minute later.
  if (folder.filesController != nullptr &&
      SyncFileEntryTree::IsUncalculatedHash(
          folder.filesController->GetTree().CalcEntryTreeHash(false))) {
    return false;
  }
  SetLastCheck(Now());
  return ReportNewHash(folder);
}

void SendFunction::OnTransferPeriodicScanCompleted(BaseTransfer* transfer, bool) {
  MarlundCpuSyncFolder* folder = FolderOf(transfer);
  if (folder == nullptr) return;
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
           "SendFunction::OnTransferPeriodicScanCompleted");
  CheckFolder(*folder);
}

// ---- StopSendFunction

StopSendFunction::StopSendFunction(const BencodedDict& message,
                                   std::weak_ptr<ITaskCallback> callback)
    : BasicSyncFunction(message, std::move(callback), "rw_secret") {}

bool StopSendFunction::Execute(ActiveList& active) {
  ThrowFormError();
  for (const std::shared_ptr<AbstractRequest>& request : active) {
    if (request->IsSameAs(*this) == nullptr) continue;
    const std::shared_ptr<AbstractRequest> send = request;
    const BencEntity id = send->GetRequestId().GetId();
    send->Cancel(true);
    BencEntity value(BENC_DICT);
    value.AsDict().ReplaceCopy("stoppedSend", id);
    Complete(value);
    return false;
  }
  CompleteWithError("no send operation in progress");
  return false;
}

// ---- RecvFunction

RecvFunction::RecvFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback)
    : TimedBasicSyncFunction(message, std::move(callback), "ro_secret") {}

bool RecvFunction::IsNewerThan(const BasicSyncFunction& earlier) const {
  return GetRetryCount() > earlier.GetRetryCount();
}

ByteVector RecvFunction::GetFolderHash(MarlundCpuSyncFolder& folder) {
  return folder.GetTreeHashForReceive();
}

// ---- CheckRecvFunction

CheckRecvFunction::CheckRecvFunction(const BencodedDict& message,
                                     std::weak_ptr<ITaskCallback> callback)
    : TimedBasicSyncFunction(message, std::move(callback), "ro_secret") {
  const BencEntity* opts = message.Find("opts");
  const BencEntity* response = opts != nullptr ? opts->AsDict().Find("response") : nullptr;
  if (response == nullptr || !response->IsDict()) return;
  responseFields_.clear();
  const std::pair<const char*, Field> names[] = {{"location", kLocation},
                                                 {"missingFiles", kMissingFiles}};
  for (const auto& [name, field] : names) {
    const BencEntity* value = response->AsDict().Find(name);
    if (value != nullptr && value->GetBool(false)) responseFields_.insert(field);
  }
}

bool CheckRecvFunction::IsNewerThan(const BasicSyncFunction& earlier) const {
  return GetRetryCount() >= earlier.GetRetryCount();
}

ByteVector CheckRecvFunction::GetFolderHash(MarlundCpuSyncFolder& folder) {
  return folder.GetTreeHashForReceive();
}

bool CheckRecvFunction::CheckFolder(MarlundCpuSyncFolder& folder) {
  if (IsWaitingForFileList()) return false;
  ByteVector hash;
  try {
    hash = GetFolderHash(folder);
  } catch (const std::exception&) {
    return false;
  }
  const std::shared_ptr<AbstractRequest> self = shared_from_this();
  LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
           "Check recv found folder id=%Lu is idle, removing and completing",
           static_cast<unsigned long long>(folder.transferId));
  folder.Stop(FolderState::kStoppedByUser, false, false);
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertString("hash", hash.ToString());
  if (responseFields_.count(kLocation) != 0) reply.AsDict().InsertString("location", GetLocation());
  if (responseFields_.count(kMissingFiles) != 0) {
    BencEntity* list = reply.AsDict().InsertList("missingFiles");
    for (const std::string& path : folder.GetMissingFiles()) {
      list->AsList().AppendString(path.data(), path.size());
    }
  }
  if (const std::shared_ptr<ITaskCallback> job = GetCallback().lock()) job->RemoveFolder(folder);
  StopListening();
  Complete(reply);
  return true;
}

}  // namespace MarlundCpu
