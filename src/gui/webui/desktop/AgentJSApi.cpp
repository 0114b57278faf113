#include "gui/webui/desktop/AgentJSApi.h"
#include "gui/webui/JSApiHelpers.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "core/ApplySettingsChange.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/PathAccess.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncConfig.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "gui/webui/desktop/BaseLongRunningJsApiTask.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "orx/BandwidthSchedule.h"
#include "orx/GetActiveFiles.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"
#include "util/PathMacros.h"
#include "util/linux/LinkFreeWalk.h"
#include "util/string/StringUtil.h"

namespace {

// The configuration file fixes the device name.
bool IsDeviceNameFixed() {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr && manager->GetConfig() != nullptr &&
         !manager->GetConfig()->GetDeviceName().empty();
}

// Checks a new folders storage path on a disk thread: an existing folder must
// be readable and writable, a missing one is made with its parents, as
// checked: through a walk of the checked canonical path that follows no
// link, so that a link swapped in since the check fails it.
class SetFoldersStoragePathTask final : public BaseJSApi::BaseLongRunningJsApiTask {
 public:
  SetFoldersStoragePathTask(std::string path, std::string checked)
      : path_(std::move(path)), checked_(std::move(checked)) {}

  bool Execute() override {
    path_ = NormalizePath(path_);
    const bool exists = OsFile::IsDirectory(path_.c_str());
    if (path_ == "/" && !exists) {
      error_ = SE_FS_NO_FOLDER;
    } else if (exists) {
      if (!OsFile::Access(path_.c_str(), R_OK | W_OK)) error_ = SE_FS_NO_PERMISSIONS;
    } else if (const int made = OpenLinkFreeDirectory(checked_, true, 0777); made < 0) {
      error_ = SE_FS_NO_PERMISSIONS;
    } else {
      CloseLinkFreeDirectory(made);
    }
    return true;
  }

  void CompleteTask() override {
    if (error_ != SE_NO_ERROR) {
      result().InsertInt64("error", static_cast<int64_t>(error_));
      result().InsertString("message", SyncErrorToMessage(error_));
      return;
    }
    Settings::SetFoldersStoragePath(path_);
    result().InsertString("path", path_);
    // A console decides again where its folders go, on a later pass; an
    // agent without one has nothing to re-apply.
    PostFunctionToMessageThread([] {
      SyncManager* manager = SyncManager::Instance();
      if (manager != nullptr && manager->GetManagedClient() != nullptr) {
        manager->GetManagedClient()->ReapplyPolicy();
      }
    });
  }

 private:
  std::string path_;
  // The canonical path the check judged.
  std::string checked_;
  SYNC_ERROR error_ = SE_NO_ERROR;
};

void SerializeSchedule(BandwidthSchedule& schedule, int index, BencodedList& list) {
  BencodedDict& entry = *list.AppendDict();
  entry.InsertBool("enabled", schedule.IsEnabled(index));
  schedule.SerializeRules(index, *entry.InsertList("rules"));
}

}  // namespace

AgentJSApi::AgentJSApi() {
  Register("getactivefiles", &AgentJSApi::ApiGetActiveFiles, ChangeSave::kKeepsNothing);
  Register("getmanagedclientstate", &AgentJSApi::ApiGetManagedClientState,
           ChangeSave::kKeepsNothing);
  Register("settings", &AgentJSApi::ApiSettings, ChangeSave::kKeepsNothing);
  Register("setsettings", &AgentJSApi::ApiSetSettings, ChangeSave::kKeepsBoth);
  Register("setserveraddr", &AgentJSApi::ApiSetServerAddr, ChangeSave::kKeepsBoth);
  Register("getfoldersstoragepath", &AgentJSApi::ApiGetFoldersStoragePath,
           ChangeSave::kKeepsNothing);
  Register("setfoldersstoragepath", &AgentJSApi::ApiSetFoldersStoragePath, ChangeSave::kKeepsBoth);
  Register("getscheduler", &AgentJSApi::ApiGetScheduler, ChangeSave::kKeepsNothing);
  Register("getpendingjobs", &AgentJSApi::ApiGetPendingJobs, ChangeSave::kKeepsNothing);
  Register("setpendingjobpath", &AgentJSApi::ApiSetPendingJobPath, ChangeSave::kKeepsBoth);
  Register("getsyncfolders", &AgentJSApi::ApiGetSyncFolders, ChangeSave::kKeepsNothing);
  // This form adds to the common one only the shutting-down check that the
  // text form makes as well: their replies are the same.
  RegisterJson("getsyncfolders", &AgentJSApi::ApiGetSyncFoldersJson);
  Register("disconnecttransfer", &AgentJSApi::ApiDisconnectTransfer, ChangeSave::kKeepsBoth);
  Register("changepathofsyncfolder", &AgentJSApi::ApiChangePathOfSyncFolder,
           ChangeSave::kKeepsBoth);
  Register("getsyncjobs", &AgentJSApi::ApiGetSyncJobs, ChangeSave::kKeepsNothing);
}

AgentJSApi::~AgentJSApi() = default;

uint32_t AgentJSApi::ApiGetActiveFiles(const BencodedDict& params, BencodedDict& reply,
                                       SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindAnyTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "transfer not found");
  // The leading digits, as atoi reads them.
  const std::string* directionText = JSApiTextParam(params, "direction");
  const int direction = directionText != nullptr ? atoi(directionText->c_str()) : 0;
  if (direction < 1 || direction > 3) return Refuse(reply, "'direction' value is invalid");
  uint64_t limit = 0;
  if (const std::string* files = JSApiTextParam(params, "files");
      files != nullptr && ParseUInt64(files->c_str(), &limit) != kParseNumberOk) {
    return Refuse(reply, "'files' value is invalid");
  }
  const ByteVector shareId = transfer->shareId;
  BencEntity* value = reply.InsertDict("value");
  WriteActiveFiles(value->AsDict(), static_cast<uint32_t>(direction),
                   limit == 0 ? UINT64_MAX : limit, false,
                   [transfer, &shareId](const ByteVector& id) -> BaseTransfer* {
                     return id == shareId ? transfer : nullptr;
                   });
  return 200;
}

uint32_t AgentJSApi::ApiGetManagedClientState(const BencodedDict&, BencodedDict& reply,
                                              SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  ManagedClient* client = manager != nullptr ? manager->GetManagedClient().get() : nullptr;
  if (client == nullptr) return Refuse(reply, "no managed client");
  BencEntity* value = reply.InsertDict("value");
  value->InsertInt("state", static_cast<int32_t>(client->GetState()));
  value->InsertString("addr", client->GetManagementServerAddress());
  value->InsertInt64("policy_id", client->GetPolicyId());
  if (!client->GetStateReason().empty()) value->InsertString("message", client->GetStateReason());
  return 200;
}

uint32_t AgentJSApi::ApiSettings(const BencodedDict& params, BencodedDict& reply,
                                 SyncApiActionSource source) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  const uint32_t status = BaseJSApi::ApiSettings(params, reply, source);
  if (status != 200) return status;
  if (BencEntity* value = reply.Find("value"); value != nullptr && value->IsDict()) {
    value->InsertBool("mc_can_manage_bandwidth_limit",
                      JSApiGlobalBool(TransferSettings::kMcCanManageBandwidthLimit));
    value->InsertBool("mc_can_manage_name",
                      !IsDeviceNameFixed() && JSApiGlobalBool(TransferSettings::kMcCanManageName));
    value->InsertBool("mc_restricted_access",
                      JSApiGlobalBool(TransferSettings::kMcRestrictedAccess));
  }
  return 200;
}

uint32_t AgentJSApi::ApiSetSettings(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  const bool canManageBandwidth = JSApiGlobalBool(TransferSettings::kMcCanManageBandwidthLimit);
  if (const std::string* text = JSApiTextParam(params, "show_notifications"); text != nullptr) {
    CoreSettings().notify_complete.store(ParseBoolString(text->c_str()) ? 1 : 0);
  }
  if (const std::string* text = JSApiTextParam(params, "devicename"); text != nullptr) {
    if (IsDeviceNameFixed() || !JSApiGlobalBool(TransferSettings::kMcCanManageName)) {
      return Refuse(reply, "Device name management is forbidden");
    }
    manager->SetDeviceName(*text);
  }
  if (const std::string* text = JSApiTextParam(params, "mc_restricted_access"); text != nullptr) {
    BencEntity value;
    value.SetBool(ParseBoolString(text->c_str()));
    if (!manager->GetRunContext()->settings->SetValue(TransferSettings::kMcRestrictedAccess, &value,
                                                      nullptr)) {
      LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
               "mc_restricted_access");
    }
  }
  const std::string* down = JSApiTextParam(params, "dlrate");
  const std::string* up = JSApiTextParam(params, "ulrate");
  if ((down != nullptr || up != nullptr) && !canManageBandwidth) {
    return Refuse(reply, "Bandwidth management is forbidden");
  }
  BandwidthSchedule& schedule = manager->GetBandwidthSchedule();
  int32_t rate = 0;
  if (down != nullptr) {
    if (!JSApiParseRate(*down, rate)) return Refuse(reply, "'dlrate' value is invalid");
    schedule.SetDownloadLimit(rate, BandwidthSchedule::kUser);
  }
  if (up != nullptr) {
    if (!JSApiParseRate(*up, rate)) return Refuse(reply, "'ulrate' value is invalid");
    schedule.SetUploadLimit(rate, BandwidthSchedule::kUser);
  }
  ApplySettingsChange(false, true);
  return 200;
}

uint32_t AgentJSApi::ApiSetServerAddr(const BencodedDict&, BencodedDict& reply,
                                      SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  if (!SyncManager::IsStarted()) return Refuse(reply, "Core is not initialized yet");
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->GetManagedClient() == nullptr) {
    return Refuse(reply, "no managed client");
  }
  return Refuse(reply, "Address is invalid or the same");
}

uint32_t AgentJSApi::ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict& reply,
                                              SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BencEntity* value = reply.InsertDict("value");
  value->InsertString("path", Settings::GetFoldersStoragePath());
  value->InsertString("default_path", ExpandPathMacros("%DOWNLOADS%", {}).path);
  value->InsertBool("can_manage", !Settings::IsReadOnly("folders_storage_path"));
  return 200;
}

uint32_t AgentJSApi::ApiSetFoldersStoragePath(const BencodedDict& params, BencodedDict& reply,
                                              SyncApiActionSource) {
  const std::string* path = JSApiTextParam(params, "path");
  if (path == nullptr || path->empty()) return Refuse(reply, "path is needed");
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  if (Settings::IsReadOnly("folders_storage_path")) {
    return Refuse(reply, "Storage path management is forbidden");
  }
  if ((*path)[0] != '/') {
    reply.InsertInt64("error", static_cast<int64_t>(SE_FS_INVALID_PATH));
    reply.InsertString("message", SyncErrorToMessage(SE_FS_INVALID_PATH));
    return 200;
  }
  // Judged here, and made later exactly as judged.
  SyncManager* manager = SyncManager::Instance();
  std::string checked;
  if (manager == nullptr || !manager->CheckPathAccess(*path, kPathAccessUse, &checked)) {
    reply.InsertInt64("error", static_cast<int64_t>(SE_FS_RESTRICTED_AREA));
    reply.InsertString("message", SyncErrorToMessage(SE_FS_RESTRICTED_AREA));
    return 200;
  }
  const std::string taskId = RunLongRunningTask(
      std::make_unique<SetFoldersStoragePathTask>(*path, std::move(checked)), true);
  if (taskId.empty()) return Refuse(reply, "Failed to start task");
  reply.InsertString("task_id", taskId);
  return 202;
}

uint32_t AgentJSApi::ApiGetScheduler(const BencodedDict&, BencodedDict& reply,
                                     SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BencEntity* list = reply.InsertList("value");
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return 200;
  SerializeSchedule(manager->GetBandwidthSchedule(), BandwidthSchedule::kUser, list->AsList());
  SerializeSchedule(manager->GetBandwidthSchedule(), 1, list->AsList());
  return 200;
}

uint32_t AgentJSApi::ApiGetPendingJobs(const BencodedDict&, BencodedDict& reply,
                                       SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  reply.InsertList("value");
  return 200;
}

uint32_t AgentJSApi::ApiSetPendingJobPath(const BencodedDict& params, BencodedDict& reply,
                                          SyncApiActionSource) {
  const std::string* path = JSApiTextParam(params, "path");
  if (path == nullptr || path->empty()) return Refuse(reply, "path is needed");
  const std::string* shareId = JSApiTextParam(params, "share_id");
  if (shareId == nullptr || shareId->empty()) return Refuse(reply, "share_id is needed");
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->GetManagedClient() == nullptr) {
    return Refuse(reply, "not initialized");
  }
  // The console client applies every job of a policy at once and keeps
  // none waiting for a path the user picks, so there is no entry to give
  // one to.
  return Refuse(reply, "job not found");
}

uint32_t AgentJSApi::ApiGetSyncFolders(const BencodedDict& params, BencodedDict& reply,
                                       SyncApiActionSource source) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  return BaseJSApi::ApiGetSyncFolders(params, reply, source);
}

uint32_t AgentJSApi::ApiDisconnectTransfer(const BencodedDict& params, BencodedDict& reply,
                                           SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  uint64_t id = 0;
  const std::string* text = JSApiTextParam(params, "id");
  BaseTransfer* transfer = nullptr;
  if (manager != nullptr && text != nullptr && ParseUInt64(text->c_str(), &id) == kParseNumberOk &&
      id != 0) {
    transfer = manager->GetTransferById(id);
  }
  if (transfer == nullptr) return Refuse(reply, "transfer not found");
  if (!transfer->userDefinedPath) return Refuse(reply, "specified folder is not disconnectable");
  // Only a console makes folders whose path the user chose.
  if (manager->GetManagedClient() == nullptr) return Refuse(reply, "no managed client");
  manager->RemoveTransfer(transfer, false);
  manager->GetManagedClient()->ReapplyPolicy();
  return 200;
}

uint32_t AgentJSApi::ApiChangePathOfSyncFolder(const BencodedDict& params, BencodedDict& reply,
                                               SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  uint64_t id = 0;
  const std::string* text = JSApiTextParam(params, "id");
  BaseTransfer* transfer = nullptr;
  if (manager != nullptr && text != nullptr && ParseUInt64(text->c_str(), &id) == kParseNumberOk &&
      id != 0) {
    transfer = manager->GetTransferById(id);
  }
  if (transfer == nullptr) return Refuse(reply, "transfer not found");
  SyncFolder* folder = transfer->IsTransferJob() ? nullptr : dynamic_cast<SyncFolder*>(transfer);
  if (folder == nullptr) return Refuse(reply, "specified transfer is not a sync folder");
  if (!transfer->userDefinedPath) return Refuse(reply, "specified folder is not disconnectable");
  const std::string* given = JSApiTextParam(params, "path");
  const std::string path = given != nullptr ? TrimWhitespace(*given) : std::string();
  if (path.empty()) return Refuse(reply, "path is required");
  if (path == folder->GetUserDefinedPath()) return Refuse(reply, "same path");
  const std::string* force = JSApiTextParam(params, "force");
  const ErrorInfo outcome =
      folder->SetFolderPath(path, force != nullptr && ParseBoolString(force->c_str()));
  BencEntity* value = reply.InsertDict("value");
  value->InsertInt64("code", static_cast<int64_t>(outcome.sync_error));
  value->InsertString("message", outcome.ToString());
  return 200;
}

uint32_t AgentJSApi::ApiGetSyncJobs(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource source) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  return BaseJSApi::ApiGetSyncJobs(params, reply, source);
}
