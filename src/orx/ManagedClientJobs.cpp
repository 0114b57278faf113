// The "folders" section of a policy: its items become job entries, the
// agent's transfers the list no longer names go, and each entry goes to the
// applier of its type. Also what the appliers share: the job path and its
// macros, the restricted-access rule, re-creation on a raised start id, the
// throttle of failure records and the table of transfers by job id.

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudPath.h"
#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "orx/marlund-cpu/MarlundCpuJob.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/PathMacros.h"

namespace {

constexpr const char* kJobListOnlyStorage = "Only %FOLDERS_STORAGE% location is allowed by policy";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The place of a job without a path: the folders storage path as the
// process first read it, "%DOWNLOADS%" without one.
const std::string& DefaultJobLocation() {
  static const std::string location = [] {
    const std::string storage = GetFoldersStoragePath();
    return storage.empty() ? std::string("%DOWNLOADS%") : storage;
  }();
  return location;
}

}  // namespace

PolicyJobEntry::PolicyJobEntry(std::string jobType, const BencEntity& jobItem,
                               std::shared_ptr<FolderKey> jobKey)
    : key(std::move(jobKey)), item(jobItem), type(std::move(jobType)) {
  if (!item.IsDict()) item = BencEntity(BENC_DICT);
  const BencodedDict& dict = item.AsDict();
  jid = dict.GetInt64("jid", 0);
  jrid = dict.GetInt64("jrid", 0);
  name = dict.GetString("name");
  path = dict.GetString("path");
}

void PolicyJobEntry::SetLastError(SYNC_ERROR code, const std::string& text) {
  if (code == SE_NO_ERROR) {
    if (!text.empty()) ASSERT_FAILED();
    lastError = SE_NO_ERROR;
    lastErrorText.clear();
    return;
  }
  lastError = code;
  lastErrorText = text.empty() ? SyncErrorToMessage(code) : text;
}

std::string PolicyJobEntry::JobId() const {
  return item.AsDict().GetString("id");
}

const BencodedDict* PolicyJobEntry::Preferences() const {
  const BencEntity* preferences = item.AsDict().Find("preferences");
  return preferences != nullptr && preferences->IsDict() ? &preferences->AsDict() : nullptr;
}

int ManagedClient::ApplyFoldersSection(const BencodedDict& folders, const BencodedDict* scripts,
                                       int64_t ts) {
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return APPLY_FAILED;
  const BencEntity* items = folders.Find("items");
  // Without a list the section names no job: it removes nothing either,
  // since an empty set of ids would take every folder of the agent.
  if (items == nullptr || !items->IsList()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sfolders section without items, nothing removed", Prefix().c_str());
    return 0;
  }
  std::set<std::string> ids;
  std::vector<const BencEntity*> ordered;
  for (const BencEntity& item : items->GetVectorUnchecked()) {
    if (!item.IsDict()) continue;
    ids.insert(item.AsDict().GetString("id"));
    ordered.push_back(&item);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const BencEntity* a, const BencEntity* b) {
    return a->AsDict().GetInt64("jid", 0) < b->AsDict().GetInt64("jid", 0);
  });
  const std::string extra = folders.GetString("extra_folders");
  const int32_t keepExpired =
      runContext_->settings->GetInt(TransferSettings::kKeepExpiredTransferNum);
  if (extra != "keep") {
    const std::vector<BaseTransfer*> snapshot = manager->GetAllTransfers();
    for (BaseTransfer* transfer : snapshot) {
      if (transfer->IsDeletePending()) continue;
      if (ids.count(transfer->GetFolderIdString()) != 0) continue;
      if (keepExpired > 0 && transfer->IsTransferJob()) {
        auto* job = static_cast<TransferJob*>(transfer);
        // As its own expiry would: scripts aborted, the job stopped and its
        // files controller unloaded, so that nothing moves it on afterwards.
        if (job->GetJobState() != BaseTransfer::kJobStateExpired) {
          job->ChangeState(BaseTransfer::kJobStateExpired);
        }
        continue;
      }
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sremoving folder %s that the policy no longer names", Prefix().c_str(),
               transfer->GetFolderIdString().c_str());
      const std::string id = transfer->GetFolderIdString();
      if (!manager->RemoveTransfer(transfer, extra == "remove_from_disk")) {
        // Files that could not all be removed keep the folder, its deletion
        // pending until it can be done: an outcome of the disk, not a fault.
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "%sfolder %s stays with its deletion pending: not all its files could be removed",
                 Prefix().c_str(), id.c_str());
      }
    }
  }
  if (keepExpired > 0) manager->PruneExpiredTransferJobs();
  return ApplySharesList(ordered, scripts, ts);
}

int ManagedClient::ApplySharesList(const std::vector<const BencEntity*>& items,
                                   const BencodedDict* scripts, int64_t ts) {
  PolicyJobs jobs;
  std::set<ByteVector> shares;
  int status = 0;
  for (const BencEntity* each : items) {
    const BencodedDict& item = each->AsDict();
    if (item.Find("name") == nullptr || item.Find("id") == nullptr) ASSERT_FAILED();
    const BencEntity* preferences = item.Find("preferences");
    int32_t algorithm = runContext_->settings->GetInt(TransferSettings::kTransferJobHashingAlgo);
    if (preferences != nullptr && preferences->IsDict() &&
        preferences->AsDict().Find("transfer_job_hashing_algo") != nullptr) {
      algorithm = static_cast<int32_t>(
          preferences->AsDict().GetInt64("transfer_job_hashing_algo", algorithm));
    }
    const BencEntity* secretValue = item.Find("secret");
    if (secretValue == nullptr) ASSERT_FAILED();
    const Secrets::String secret = Secrets::String::FromStored(
        secretValue != nullptr && secretValue->IsString() ? secretValue->GetStringView() : "");
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret, algorithm);
    if (!key) {
      // The console must learn that the job did not start, not only the log.
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sreceived invalid folder key", Prefix().c_str());
      SendErrorMessage(nullptr, item.GetString("id"), SE_SM_INVALID_SECRET, "");
      status |= APPLY_FAILED;
      continue;
    }
    if (const BencEntity* tokens = item.Find("key_tokens"); tokens != nullptr && tokens->IsList()) {
      const int64_t now = CachedMonotonicSeconds();
      FolderKey::TokenSet set;
      for (const BencEntity& token : tokens->GetVectorUnchecked()) {
        if (!token.IsDict()) continue;
        const std::string_view value = token.AsDict().GetStringView("v");
        // A token whose end equals a kept one's is the set's duplicate.
        set.insert(key->MakeToken(ByteVector(value.data(), value.size()), now, ts,
                                  token.AsDict().GetInt64("from", 0),
                                  token.AsDict().GetInt64("to", 0)));
      }
      key->SetTokens(set);
    }
    std::string type = item.GetString("type");
    if (type.empty()) type = "sync";
    if (!shares.insert(key->GetShareId()).second) ASSERT_FAILED();
    const ByteVector shareId = key->GetShareId();
    jobs.emplace_back(shareId, std::make_shared<PolicyJobEntry>(type, *each, std::move(key)));
  }
  return status | ApplyPolicyJobs(jobs, scripts);
}

int ManagedClient::ApplyPolicyJobs(const PolicyJobs& jobs, const BencodedDict* scripts) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return APPLY_FAILED;
  // The announcements of the transfers made meanwhile go out together once
  // the jobs are applied.
  const std::shared_ptr<PendingTransferEvents> batch = manager->JoinNewJobsEntriesEvents();
  int status = 0;
  for (const auto& [shareId, entry] : jobs) {
    const std::string& type = entry->type;
    if (std::find(kFolderJobTypes.begin(), kFolderJobTypes.end(), type) != kFolderJobTypes.end()) {
      status |= ApplyFolderJob(*entry, kOriginPolicy);
    } else if (std::find(kTransferJobTypes.begin(), kTransferJobTypes.end(), type) !=
               kTransferJobTypes.end()) {
      status |= ApplyTransferJob(*entry, scripts);
    } else if (type == "workflowJob") {
      status |= ApplyWorkflowJob(*entry, entry->item.AsDict());
    } else if (type == "workflowTransfer") {
      if (!MarlundCpu::GetDispatcher().OnPolicyJob(entry->key, entry->item.AsDict())) {
        status |= APPLY_FAILED;
      }
    } else {
      ASSERT_FAILED();
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%scan't process job type %s",
               Prefix().c_str(), type.c_str());
    }
  }
  return status;
}

JobPath ManagedClient::ResolveJobPath(const PolicyJobEntry& entry,
                                      const BaseTransfer* existing) const {
  JobPath result;
  std::string given = entry.path;
  // Restricted access judges the path as the console gave it, before any
  // macro can turn it into something else.
  if (existing == nullptr &&
      runContext_->settings->GetBool(TransferSettings::kMcRestrictedAccess) &&
      StartsWith(given, "%") && !StartsWith(given, "%FOLDERS_STORAGE%")) {
    result.error = kJobListOnlyStorage;
    return result;
  }
  if (given.empty()) {
    if (entry.name.empty()) {
      result.error = "\"path\" and \"name\" params not found";
      return result;
    }
    given = DefaultJobLocation() + "/" + entry.name;
  }
  BaseTransfer::PathMacroResult expanded = BaseTransfer::ExpandPathMacros(given, existing);
  result.kind = expanded.kind;
  result.path = std::move(expanded.path);
  result.error = std::move(expanded.error);
  if (result.kind == JobPath::kUserDefined && result.path.empty()) {
    const auto remembered = context_.customPaths.find(static_cast<uint64_t>(entry.jid));
    if (remembered != context_.customPaths.end()) result.path = remembered->second.path;
  }
  // A folder's own path patterns ("%NAME%") are replaced later, and cloud
  // paths are no local paths: those are judged by their own rules.
  if (const char* problem = LocalPathProblem(result.path);
      result.error.empty() && !result.path.empty() && problem != nullptr &&
      (result.path.find('\0') != std::string::npos ||
       (result.path.front() != '%' && !CloudPath::IsCloudPath(result.path)))) {
    result.error = problem;
  }
  return result;
}

bool ManagedClient::RecreateOnNewStartId(BaseTransfer* transfer, const BencodedDict& item) {
  if (transfer == nullptr) return false;
  const int64_t startId = item.GetInt64("startId", 0);
  if (startId <= 0 || static_cast<int64_t>(transfer->mcInfo.startId) >= startId) return false;
  bool now = transfer->filesController != nullptr;
  if (transfer->IsTransferJob()) {
    const auto* job = static_cast<const TransferJob*>(transfer);
    if (job->GetJobType() == TransferJob::kScriptOnly ||
        job->GetJobState() == BaseTransfer::kJobStateExpired) {
      now = true;
    }
  }
  const std::string jobId = transfer->GetFolderIdString();
  if (!now) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "ORX[%p]: transfer %s[%S] will not be recreated, bcs fc isn't loaded",
             static_cast<const void*>(this), transfer->GetName().c_str(), jobId.c_str());
    return false;
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "ORX[%p]: transfer %s[%S] will be recreated, mutex file, suffix files and transfer "
           "databases will be deleted, async = %d",
           static_cast<const void*>(this), transfer->GetName().c_str(), jobId.c_str(), 0);
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr && manager->RemoveTransfer(transfer, false);
}

bool ManagedClient::IsJobPathAllowed(const std::string& path) const {
  if (!IsRestrictedAccess()) return true;
  if (StartsWith(path, "cloud:")) return false;
  return IsPathAllowed(path);
}

bool ManagedClient::ShouldReportJobError(const std::string& jobId, SYNC_ERROR code) const {
  const auto job = jobErrors_.find(jobId);
  if (job == jobErrors_.end()) return true;
  const auto last = job->second.find(code);
  return last == job->second.end() || CachedMonotonicSeconds() - last->second > 60;
}

void ManagedClient::RecordJobError(const std::string& jobId, SYNC_ERROR code) {
  if (jobId.empty() || code == SE_NO_ERROR) return;
  jobErrors_[jobId][code] = CachedMonotonicSeconds();
}

void ManagedClient::ForgetExpiredJobErrors(int64_t now) {
  for (auto job = jobErrors_.begin(); job != jobErrors_.end();) {
    std::map<SYNC_ERROR, int64_t>& codes = job->second;
    for (auto code = codes.begin(); code != codes.end();) {
      code = now - code->second > 60 ? codes.erase(code) : std::next(code);
    }
    job = codes.empty() ? jobErrors_.erase(job) : std::next(job);
  }
}

size_t ManagedClient::JobErrorRecordCount() const {
  size_t count = 0;
  for (const auto& [jobId, codes] : jobErrors_) count += codes.size();
  return count;
}

BaseTransfer* ManagedClient::GetTransferByJobId(const std::string& jobId) const {
  const auto found = transfersByJobId_.find(jobId);
  if (found != transfersByJobId_.end()) return found->second;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || jobId.empty()) return nullptr;
  // A job the console made in an earlier run and restored from sync.dat
  // keeps the console's job id; without this look-up the policy would make
  // a second job of the same share at the same path beside it.
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer->IsTransferJob() && !transfer->IsDeletePending() &&
        transfer->mcInfo.jobIdText == jobId) {
      return transfer;
    }
  }
  // One the core manager knows by its decimal job id.
  uint64_t id = 0;
  const char* end = jobId.data() + jobId.size();
  auto [stop, error] = std::from_chars(jobId.data(), end, id);
  if (error != std::errc() || stop != end) return nullptr;
  return manager->GetTransferByJobId(id);
}

int ManagedClient::RefuseJob(PolicyJobEntry& entry, const std::string& jobId, SYNC_ERROR code,
                             const std::string& text) {
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%s%s", Prefix().c_str(),
           text.c_str());
  entry.SetLastError(code, text);
  SendErrorMessage(entry.key.get(), jobId, code, text);
  return APPLY_FAILED;
}

void ManagedClient::SendErrorMessage(const FolderKey* key, const std::string& folderId,
                                     SYNC_ERROR code, const std::string& text) {
  if (state_ != CONNECTED) return;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%ssending error message - share: \"%S\", code: %Lu", Prefix().c_str(),
           key != nullptr ? key->GetHexID().c_str() : "", static_cast<unsigned long long>(code));
  BencEntity status(BENC_DICT);
  status.AsDict().InsertInt64("policy_id", context_.policyId);
  BencodedDict& share =
      status.AsDict().InsertDict("shares")->AsDict().InsertDict(folderId)->AsDict();
  BencodedDict* error = share.InsertList("errors")->AsList().AppendDict();
  const char* name = SyncErrorToName(code);
  error->InsertString("code", name != nullptr ? name : "");
  error->InsertString("description", text.empty() ? SyncErrorToMessage(code) : text);
  SerializeCoreErrors(status.AsDict().InsertList("errors")->AsList());
  SendStatusDiff(status);
}

int ManagedClient::ApplyWorkflowJob(PolicyJobEntry& entry, const BencodedDict& item) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return APPLY_FAILED;
  const std::string jobId = entry.JobId();
  BaseTransfer* existing = GetTransferByJobId(jobId);
  if (existing != nullptr && existing->GetKind() != BaseTransfer::kWorkflow) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "Transfer id=%S has type=%d, expected type=%d", jobId.c_str(), existing->GetKind(), 2);
    ASSERT_FAILED();
    return APPLY_FAILED;
  }
  if (RecreateOnNewStartId(existing, item)) existing = nullptr;
  std::unique_ptr<MarlundCpu::Job> made;
  auto* job = static_cast<MarlundCpu::Job*>(existing);
  if (job == nullptr) {
    made = std::make_unique<MarlundCpu::Job>(runContext_, item.GetString("workflowRunId"));
    job = made.get();
  }
  job->SetMetadata(item.GetString("eventMeta"));
  BaseTransfer::MCInfo info;
  info.startId = static_cast<uint64_t>(std::max<int64_t>(item.GetInt64("startId", 0), 0));
  info.jobId = entry.jid;
  info.jobRunId = entry.jrid;
  info.jobIdText = jobId;
  job->SetMCInfo(info);
  job->SetName(entry.name);
  ApplyFolderPreferences(job, entry.Preferences());
  if (made) {
    if (!manager->AddTransfer(job)) return APPLY_FAILED;
    made.release();
    transfersByJobId_[jobId] = job;
    MarlundCpu::GetDispatcher().OnJobTransferAdded(job);
  }
  return 0;
}
