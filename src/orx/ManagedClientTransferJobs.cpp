// Transfer and script jobs of a policy ("transfer", "script"): a master job
// that sends the job's path, a slave that receives into it or a job that
// only runs scripts, made with their macros (as the scripts' environment,
// never as command text), script windows and scripts, or updated when they
// exist.

#include <string>
#include <utility>

#include "cloud/util/CloudPath.h"
#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "orx/HistoryReporter.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "transfer/TransferJobScripts.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kTransferJobOnlyStorage =
    "Only %FOLDERS_STORAGE% location is allowed by policy";
// The history record of a job that could not be made.
constexpr uint32_t kHistoryTransferFailed = 9;

constexpr const char* kScriptKeys[] = {"pre_command", "post_command", "complete_command",
                                       "pre_move_command"};

BaseTransfer::MCInfo TransferJobConsoleInfo(const PolicyJobEntry& entry) {
  BaseTransfer::MCInfo info;
  const BencodedDict& item = entry.item.AsDict();
  info.startId = static_cast<uint64_t>(std::max<int64_t>(item.GetInt64("startId", 0), 0));
  info.jobId = entry.jid;
  info.jobRunId = entry.jrid;
  info.jobIdText = entry.JobId();
  return info;
}

bool GrantsWriting(const FolderKey& key) {
  return key.GetSecret() != nullptr && key.GetSecret()->IsReadWrite();
}

// The item's named script set, null when it names none or it is missing.
const BencodedDict* ScriptSet(const BencodedDict& item, const BencodedDict* scripts) {
  const std::string id = item.GetString("scripts");
  if (id.empty() || scripts == nullptr) return nullptr;
  const BencEntity* set = scripts->Find(id);
  return set != nullptr && set->IsDict() ? &set->AsDict() : nullptr;
}

std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

bool ManagedClient::JobHasScripts(const BencodedDict& item, const BencodedDict* scripts) {
  for (const char* key : kScriptKeys) {
    if (item.Find(key) != nullptr) return true;
  }
  const BencodedDict* set = ScriptSet(item, scripts);
  return set != nullptr && !set->AsEntity().GetMapUnchecked().empty();
}

bool ManagedClient::JobHasPreMoveScript(const BencodedDict& item, const BencodedDict* scripts) {
  if (item.Find("pre_move_command") != nullptr) return true;
  const BencodedDict* set = ScriptSet(item, scripts);
  return set != nullptr && set->Find("pre_move_command") != nullptr;
}

int ManagedClient::ApplyTransferJob(PolicyJobEntry& entry, const BencodedDict* scripts) {
  const std::string prefix = Prefix();
  const std::string jobId = entry.JobId();
  const BencodedDict& item = entry.item.AsDict();
  BaseTransfer* transfer = GetTransferByJobId(jobId);
  if (transfer != nullptr && transfer->GetKind() != BaseTransfer::kTransferJob) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "Transfer id=%S has type=%d, expected type=%d", jobId.c_str(), transfer->GetKind(), 1);
    ASSERT_FAILED();
    return APPLY_FAILED;
  }
  if (RecreateOnNewStartId(transfer, item)) transfer = nullptr;
  const JobPath path = ResolveJobPath(entry, transfer);
  const auto refuse = [&](SYNC_ERROR code, const std::string& text) {
    return RefuseJob(entry, jobId, code, text);
  };
  if (!path.error.empty()) {
    return refuse(path.error == kTransferJobOnlyStorage ? SE_FS_RESTRICTED_AREA : SE_FS_NO_FOLDER,
                  path.error);
  }
  if (path.kind == JobPath::kPlain && path.path.empty()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sempty path, seems like template needs active user", prefix.c_str());
    return APPLY_FAILED;
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%sjob info - id: %S, access: %S, path: \"%s\"", prefix.c_str(), jobId.c_str(),
           GrantsWriting(*entry.key) ? "rw" : "ro", path.path.c_str());
  const BaseTransfer::MCInfo info = TransferJobConsoleInfo(entry);
  if (transfer != nullptr) {
    transfer->SetMetadata(item.GetString("eventMeta"));
    transfer->SetMCInfo(info);
  } else {
    SYNC_ERROR code = SE_NO_ERROR;
    std::string text;
    const auto [status, made] = AddNewTransferJob(entry, path, scripts, code, text);
    if (made == nullptr) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%scan't add job \"%S\": %s (%Ld)", prefix.c_str(), jobId.c_str(), text.c_str(),
               static_cast<long long>(code));
      SendErrorMessage(entry.key.get(), jobId, code, text);
      return APPLY_FAILED;
    }
    transfer = made;
  }
  auto* job = static_cast<TransferJob*>(transfer);
  if (job->GetJobType() != TransferJob::kScriptOnly) {
    ApplyFolderPreferences(transfer, entry.Preferences());
  }
  if (transfer->folderKey && transfer->folderKey->UpdateFrom(*entry.key) == 1) {
    // A job takes another secret of its share only while it has none in use
    // yet; a running job keeps its key, and the console makes a new job by
    // raising its start id.
    const bool usable =
        transfer->folderKey->GetSecret() != nullptr && transfer->folderKey->GetSecret()->IsValid();
    if (!usable && transfer->filesController == nullptr) {
      transfer->UpdateFolderKey(entry.key);
    } else {
      return refuse(SE_SM_INVALID_SECRET,
                    "The key of a running transfer job cannot change; raise its start id");
    }
  }
  return APPLY_DONE;
}

std::pair<int, BaseTransfer*> ManagedClient::AddNewTransferJob(PolicyJobEntry& entry,
                                                               const JobPath& path,
                                                               const BencodedDict* scripts,
                                                               SYNC_ERROR& code,
                                                               std::string& text) {
  const std::string prefix = Prefix();
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%sAdd new transfer",
           prefix.c_str());
  code = SE_NO_ERROR;
  text.clear();
  SyncManager* manager = SyncManager::Instance();
  const BencodedDict& item = entry.item.AsDict();
  const BencodedDict* preferences = entry.Preferences();
  const bool isScript = entry.type == "script";
  const bool writer = GrantsWriting(*entry.key);
  const int32_t type =
      isScript ? TransferJob::kScriptOnly : (writer ? TransferJob::kMaster : TransferJob::kSlave);
  const auto fail = [&]() -> std::pair<int, BaseTransfer*> {
    if (ShouldReportJobError(entry.JobId(), code)) {
      HistoryReporter::Instance().ReportEvent(
          HistoryReporter::MakeEvent(code != SE_NO_ERROR
                                         ? "Failed to create transfer: " + SyncErrorToMessage(code)
                                         : std::string("Failed to create transfer"),
                                     kHistoryTransferFailed, HistoryEvent::kError,
                                     static_cast<uint64_t>(code), entry.name,
                                     item.GetString("eventMeta"), ByteVector("{}", 2)),
          0);
    }
    RecordJobError(entry.JobId(), code);
    entry.SetLastError(code, text);
    return {APPLY_FAILED, nullptr};
  };
  if (runContext_->settings->GetBool(TransferSettings::kMcRestrictedAccess) &&
      JobHasScripts(item, scripts)) {
    code = SE_SM_SCRIPTS_ARE_FORBIDDEN;
    return fail();
  }
  if (path.kind == JobPath::kUserDefined) {
    code = SE_FS_NO_FOLDER;
    text = "Macro %USERDEFINED% is not supported";
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%s%s", prefix.c_str(),
             text.c_str());
    return {APPLY_FAILED, nullptr};
  }
  if (manager == nullptr) {
    code = SE_FS_NO_FOLDER;
    return fail();
  }
  if (type == TransferJob::kSlave && path.kind != JobPath::kGetFiles) {
    JobEntry job;
    job.type = entry.type;
    job.secret = Secrets::String::FromStored(item.GetStringView("secret"));
    JobPathEntry jobPath;
    jobPath.kind = path.kind;
    jobPath.path = path.path;
    const std::string prefsName =
        preferences != nullptr ? preferences->GetString("transfer_job_prefs_folder_name") : "";
    const ErrorInfo conflict = manager->CheckPrefsFolderConflict(job, jobPath, prefsName);
    if (conflict.IsError()) {
      code = conflict.sync_error;
      text = conflict.Format(false);
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%s%s", prefix.c_str(),
               text.c_str());
      return {APPLY_FAILED, nullptr};
    }
  }
  if (CloudPath::IsCloudPath(path.path) && !CloudPath(path.path, false).IsValid()) {
    code = SE_FS_MALFORMED_CLOUD_PATH;
    text = SyncErrorToMessage(code);
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%s%s", prefix.c_str(),
             text.c_str());
    return {APPLY_FAILED, nullptr};
  }
  if (entry.path != "%USERDEFINED%" && !IsJobPathAllowed(path.path)) {
    code = SE_FS_RESTRICTED_AREA;
    text = kTransferJobOnlyStorage;
    return fail();
  }
  ErrorInfo error;
  const std::string jobPath = type == TransferJob::kMaster ? std::string() : path.path;
  BaseTransfer* made =
      manager->CreateTransferJob(type, entry.key, jobPath, error, preferences,
                                 type == TransferJob::kSlave && JobHasPreMoveScript(item, scripts));
  if (made == nullptr) {
    code = error.sync_error != SE_NO_ERROR ? error.sync_error : SE_FS_NO_FOLDER;
    text = error.Format(false);
    return fail();
  }
  auto* job = static_cast<TransferJob*>(made);
  job->SetName(entry.name);
  job->SetMetadata(item.GetString("eventMeta"));
  job->SetMCInfo(TransferJobConsoleInfo(entry));

  // The macros reach the scripts as environment variables only.
  TransferJobScripts::Environment macros(tagMacros_.begin(), tagMacros_.end());
  macros.emplace_back("JOB_ROLE", isScript ? "SCRIPT" : (writer ? "RW" : "RO"));
  macros.emplace_back("JOB_NAME", entry.name);
  macros.emplace_back("JOB_PATH", path.path);
  macros.emplace_back("JOB_START_TIME", std::to_string(CachedWallClockSeconds()));
  job->SetEnvVars(macros);
  if (preferences != nullptr && (type == TransferJob::kSlave || type == TransferJob::kScriptOnly)) {
    if (preferences->Find("script_execution_window_start") != nullptr &&
        preferences->Find("script_execution_window_duration") != nullptr) {
      job->SetScriptWindow(TransferJobScripts::kCommand,
                           {preferences->GetInt64("script_execution_window_start", -1),
                            preferences->GetInt64("script_execution_window_duration", -1)});
    }
    if (type == TransferJob::kSlave &&
        preferences->Find("pre_move_script_execution_window_start") != nullptr &&
        preferences->Find("pre_move_script_execution_window_duration") != nullptr) {
      job->SetScriptWindow(
          TransferJobScripts::kPreMove,
          {preferences->GetInt64("pre_move_script_execution_window_start", -1),
           preferences->GetInt64("pre_move_script_execution_window_duration", -1)});
    }
  }
  if (job->filesController != nullptr && preferences != nullptr) {
    job->filesController->ignoreList.SetManagementClientPatterns(
        preferences->GetStringView("ignore_list"));
  }
  const BencodedDict* source = ScriptSet(item, scripts);
  if (source == nullptr) {
    if (!item.GetString("scripts").empty()) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sCould not find script with id %S in the policy", prefix.c_str(),
               item.GetString("scripts").c_str());
    }
    source = &item;
  }
  const auto command = [source](const char* key) -> const BencEntity* {
    const BencEntity* value = source->Find(key);
    return value != nullptr && value->IsDict() ? value : nullptr;
  };
  if (type == TransferJob::kMaster || type == TransferJob::kScriptOnly) {
    if (const BencEntity* pre = command("pre_command")) job->SetMasterCommand(*pre);
  }
  if (const BencEntity* post = command("post_command")) job->SetCommand(*post);
  if (const BencEntity* complete = command("complete_command")) job->SetCompleteCommand(*complete);
  if (type == TransferJob::kSlave) {
    if (const BencEntity* preMove = command("pre_move_command")) job->SetPreMoveCommand(*preMove);
  }
  if ((type == TransferJob::kMaster || type == TransferJob::kScriptOnly) &&
      path.kind != JobPath::kGetFiles) {
    ErrorInfo added;
    if (type == TransferJob::kMaster &&
        !job->AddFile(path.path, BaseName(path.path), true, &added)) {
      code = added.sync_error != SE_NO_ERROR ? added.sync_error : SE_FS_NO_FOLDER;
      text = added.Format(false);
      if (!manager->RemoveTransfer(made, false)) ASSERT_FAILED();
      return fail();
    }
    // The list of files is complete: the job starts sending, or running
    // its script.
    job->Commit();
    job->Start(0, false);
  }
  transfersByJobId_[entry.JobId()] = made;
  return {APPLY_DONE, made};
}
