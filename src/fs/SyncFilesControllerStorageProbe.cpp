// The same-storage check of a High Availability group, the switch to the
// faulty bridge, and the storage health the cluster reads. The probe file is
// made, looked for and deleted in function jobs on the folder's disk pool;
// the check state lives on the core thread.

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "core/ErrorReporter.h"
#include "core/FolderKey.h"
#include "core/SyncMessageThread.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSBridgeImplFaulty.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/DiskInfo.h"
#include "fs/util/Handle.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/string/HexText.h"

namespace {

// The errors of the same-storage check.
constexpr int32_t kStorageCheckScope = 13;
constexpr FCPriority kProbeJobClass = 3;
constexpr const char kProbePrefix[] = ".fsprobe.";
// Health answers the cluster reads.
constexpr uint8_t kHealthSick = 5;
constexpr uint8_t kHealthGood = 6;

using Request = Scaleout::SameStorageCheckRequest;

// What a disk step needs of the folder, taken on the core thread.
struct ProbeSite {
  std::shared_ptr<FSBridgeImplBase> bridge;
  std::string diskPath;
  char separator = '/';
  ByteVector logTag;

  std::string PathOf(const std::string& name) const { return diskPath + separator + name; }
  std::shared_ptr<SyncHandle> Handle(const std::string& path) const {
    return bridge != nullptr ? bridge->CreateHandle(path, SyncFileEntry::kTypeFile)
                             : FSBridgeImplBase::CreateLocalHandle(path, SyncFileEntry::kTypeFile);
  }
  SyncFileInfo Info(const std::string& path) const {
    return bridge != nullptr ? bridge->CreateFileInfo(path, 0) : SyncFileInfo::CreateLocal(path);
  }
  // This storage's disk and device ids; all bits set when not known.
  std::pair<uint64_t, uint64_t> Ids() const {
    const DiskInfo info =
        DiskInfo::Create(bridge != nullptr ? bridge->GetType() : 0, diskPath, false);
    const uint64_t disk = info->id < 0 ? Request::kUnknownId : static_cast<uint64_t>(info->id);
    return {disk, info->deviceId};
  }
};

bool IsUpperHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool IsClear(const ErrorInfo& error) {
  return error.sync_error == SE_NO_ERROR && error.system_error == 0 &&
         static_cast<uint32_t>(error.http_code - 200) <= 99;
}

}  // namespace

std::string SyncFilesController::MakeSameStorageProbeName(const PeerID& creator) const {
  const std::shared_ptr<FolderKey>& key = GetFolderKey();
  const ByteVector& id = key != nullptr ? key->GetShareId() : shareId;
  char tail[8];
  std::snprintf(tail, sizeof(tail), "%04X", (creator.data()[18] << 8) | creator.data()[19]);
  return kProbePrefix + UpperHex(id.data(), id.size()) + "." + tail;
}

bool SyncFilesController::IsValidSameStorageProbeName(const std::string& name) const {
  // The name comes from another agent: only this folder's probe form, one
  // component, is ever looked at, so a request cannot reach other files.
  const std::shared_ptr<FolderKey>& key = GetFolderKey();
  const ByteVector& id = key != nullptr ? key->GetShareId() : shareId;
  const std::string head = kProbePrefix + UpperHex(id.data(), id.size()) + ".";
  if (id.empty() || name.size() != head.size() + 4 || name.compare(0, head.size(), head) != 0) {
    return false;
  }
  return IsUpperHex(std::string_view(name).substr(head.size()));
}

bool SyncFilesController::GetSameStorageProbe(Request& request) {
  if (sameStorageCheck_ != nullptr && sameStorageCheck_->ownProbe) {
    request = sameStorageCheck_->request;
    return true;
  }
  if (GetDiskPath().empty()) return false;
  auto state = std::make_shared<SameStorageCheck>();
  const ProbeSite site{share_->bridge, GetDiskPath(), separator_, share_->logTag};
  const std::shared_ptr<FolderKey>& key = GetFolderKey();
  const PeerID creator = key != nullptr ? key->GetPeerIDOrEmpty() : PeerID();
  std::string name = MakeSameStorageProbeName(creator);
  QueueJob(
      [state, site, creator, name] {
        Request& made = state->request;
        made.probeName = name;
        made.creator = creator;
        std::tie(made.diskId, made.deviceId) = site.Ids();
        const std::shared_ptr<SyncHandle> handle = site.Handle(site.PathOf(name));
        if (handle == nullptr || !handle->CreateItem(false, nullptr)) {
          const std::string error =
              handle != nullptr ? handle->GetLastError().Format(false) : std::string("no handle");
          LogMessage(LogCategory::kFiles, "FC[%R]: failed creating probe %s, err=%s", &site.logTag,
                     name.c_str(), error.c_str());
          made.probeName.clear();
        }
      },
      [this, state] {
        const Request& made = state->request;
        LogMessage(LogCategory::kFiles, "FC[%R]: created same storage probe %s, disk=%LX dev=%LX",
                   &share_->logTag, made.probeName.c_str(), made.diskId, made.deviceId);
        state->ownProbe = true;
        sameStorageCheck_ = state;
        ErrorReporterMixin::ReportErrorAsync(folderState, kStorageCheckScope, SE_NO_ERROR, "");
      },
      kProbeJobClass, QueueJobParams(), "AnonJob");
  return false;
}

std::pair<bool, bool> SyncFilesController::CheckStorageProbe(const Request& request) {
  if (sameStorageCheck_ != nullptr && sameStorageCheck_->request == request) {
    if (IsClear(sameStorageCheck_->error)) return {true, sameStorageCheck_->result};
    // A failure is answered, once, so that the leader hears of it; asked
    // again, the check runs again (the storage may have been mended).
    if (!sameStorageCheck_->failureAnswered) {
      sameStorageCheck_->failureAnswered = true;
      return {true, false};
    }
  }
  if (GetDiskPath().empty()) return {false, false};
  FinishSameStorageCheck(false);
  auto state = std::make_shared<SameStorageCheck>();
  state->request = request;
  const ProbeSite site{share_->bridge, GetDiskPath(), separator_, share_->logTag};
  const bool nameUsable =
      request.probeName.empty() || IsValidSameStorageProbeName(request.probeName);
  if (!nameUsable) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: ignoring same storage probe name \"%s\": not a probe of this folder",
               &share_->logTag, request.probeName.c_str());
  }
  QueueJob(
      [state, site, nameUsable] {
        const Request& asked = state->request;
        std::string probePath;
        std::string probeError;
        if (nameUsable && !asked.probeName.empty()) {
          probePath = site.PathOf(asked.probeName);
          const SyncFileInfo info = site.Info(probePath);
          if (info.Exists()) {
            LogMessage(LogCategory::kFiles, "FC[%R]: same storage check succeeded with fsprobe %s",
                       &site.logTag, asked.probeName.c_str());
            state->result = true;
            return;
          }
          probeError = info.GetError().Format(false);
        }
        const auto [disk, device] = site.Ids();
        if (asked.diskId != Request::kUnknownId && asked.deviceId != Request::kUnknownId &&
            asked.diskId == disk && asked.deviceId == device) {
          LogMessage(LogCategory::kFiles,
                     "FC[%R]: same storage check succeeded with disk=%LX dev=%LX", &site.logTag,
                     disk, device);
          state->result = true;
          return;
        }
        LogMessage(LogCategory::kFiles,
                   "FC[%R]: same storage check failed, probe=%s err=%s, my disk=%LX dev=%LX, "
                   "remote disk=%LX dev=%LX",
                   &site.logTag, probePath.c_str(), probeError.c_str(), disk, device, asked.diskId,
                   asked.deviceId);
      },
      [this, state] {
        sameStorageCheck_ = state;
        if (state->result) {
          ErrorReporterMixin::ReportErrorAsync(folderState, kStorageCheckScope, SE_NO_ERROR, "");
          StartFolderNotifyIfAllowed();
          return;
        }
        const std::string group = groupName.empty() ? std::string() : " " + groupName;
        const std::string text = "Storage path is misconfigured for High Availability group" +
                                 group +
                                 ": agents are not synchronizing the same storage. Please check "
                                 "storage mounting configuration.";
        state->error = ErrorInfo(SE_FOLLOWER_USES_DIFFERENT_STORAGE, text);
        ErrorReporterMixin::ReportErrorAsync(folderState, kStorageCheckScope,
                                             SE_FOLLOWER_USES_DIFFERENT_STORAGE, text);
        StopFolderNotifyIfStarted();
      },
      kProbeJobClass, QueueJobParams(), "AnonJob");
  return {false, false};
}

void SyncFilesController::FinishSameStorageCheck(bool urgent) {
  // Only a probe this agent made is deleted: a follower's check holds what
  // another agent named.
  if (sameStorageCheck_ == nullptr || !sameStorageCheck_->ownProbe) return;
  const std::string name = sameStorageCheck_->request.probeName;
  sameStorageCheck_.reset();
  if (name.empty()) return;
  const ProbeSite site{share_->bridge, GetDiskPath(), separator_, share_->logTag};
  auto result = std::make_shared<ErrorInfo>(SE_OBJECT_NOT_FOUND);
  QueueJobParams params;
  if (urgent) {
    params.runNow = true;
    params.dispatchMode = 2;
  }
  QueueJob(
      [site, name, result] {
        const std::shared_ptr<SyncHandle> handle = site.Handle(site.PathOf(name));
        if (handle == nullptr) return;
        ErrorInfo error;
        *result = handle->Delete(false, &error) ? ErrorInfo() : handle->GetLastError();
        if (!result->IsError() && error.IsError()) *result = error;
      },
      [tag = share_->logTag, name, result] {
        LogMessage(LogCategory::kFiles, "FC[%R]: same storage probe %s removed with err=%s", &tag,
                   name.c_str(), result->Format(false).c_str());
      },
      kProbeJobClass, params, "AnonJob");
}

void SyncFilesController::BreakFSAccess() {
  const DebugOptions* options = DebugOptions::Get();
  if (options == nullptr || (options->GetFeaturesMask() & kBreakFSAccessFeature) == 0) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: refusing to break fs access: the debug options do not allow it",
               &share_->logTag);
    return;
  }
  if (IsStopped()) return;
  if (!IsIdle()) {
    // Running work is never cut off: tried again on a later pass.
    PostFunctionToMessageThread([self = shared_from_this()] { self->BreakFSAccess(); });
    return;
  }
  LogMessage(LogCategory::kFiles, "FC[%R]: switching fs bridge", &share_->logTag);
  share_->bridge = std::make_shared<FSBridgeImplFaulty>();
}

uint8_t SyncFilesController::GetStorageHealth() {
  if (GetMutexFileError() != SE_NO_ERROR) return kHealthSick;
  if (!GetDiskPath().empty()) {
    auto checked = std::make_shared<ErrorInfo>();
    const ProbeSite site{share_->bridge, GetDiskPath(), separator_, share_->logTag};
    QueueJob(
        [site, checked] {
          const std::shared_ptr<FSBridgeImplBase>& bridge = site.bridge;
          const SyncFileInfo info = bridge != nullptr ? bridge->CreateFileInfo(site.diskPath, 1)
                                                      : SyncFileInfo::CreateLocal(site.diskPath);
          *checked = info.GetError();
        },
        [this, checked] { storageAccessError = *checked; }, kProbeJobClass, QueueJobParams(),
        "AnonJob");
  }
  // The check just queued answers the next call.
  if (storageAccessError.IsError()) return kHealthSick;
  if (database == nullptr || !database->GetMainDb().IsOpen()) return kHealthSick;
  return kHealthGood;
}
