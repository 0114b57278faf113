// The REST v3 runs and transfer routes: the run records of folders and
// transfer jobs, and changes to one transfer job.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/desktop/RestApiV3.h"
#include "api/desktop/SyncApiCommon.h"
#include "core/ErrorInfo.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSize.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"
#include "util/BencEntity.h"
#include "util/JsonObjectBuilder.h"

namespace RestApiV3 {
namespace {

constexpr int32_t kNoCoreStatus = 503;

const TransferJob* AsJob(const BaseTransfer& transfer) {
  return transfer.IsTransferJob() ? dynamic_cast<const TransferJob*>(&transfer) : nullptr;
}

bool IsScriptOnlyJob(const BaseTransfer& transfer) {
  const TransferJob* job = AsJob(transfer);
  return job != nullptr && job->GetJobType() == TransferJob::kScriptOnly;
}

template <typename Out>
void WriteErrors(const BaseTransfer& transfer, Out& record) {
  BencEntity errors(BENC_LIST);
  for (const std::shared_ptr<BaseTransferError>& item : transfer.folderState->GetErrors()) {
    std::shared_ptr<TransferError> error = item->AsTransferError();
    if (error == nullptr || !error->IsActive()) continue;
    BencEntity entry(BENC_DICT);
    entry.InsertInt64("code", static_cast<int64_t>(error->GetCode()));
    entry.InsertString("code_str", SyncErrorToName(error->GetCode()));
    entry.InsertString("message", error->GetMessage());
    errors.AsList().Append(std::move(entry));
  }
  record.Insert("errors", std::move(errors));
}

bool GrantsWriting(const BaseTransfer& transfer) {
  return transfer.folderKey != nullptr && transfer.folderKey->GetSecret() != nullptr &&
         transfer.folderKey->GetSecret()->GetAccessMode() == 1;
}

// A run id as GET /api/v3/runs/{run_id} takes it: a whole signed decimal
// 64-bit number, nothing else.
std::optional<int64_t> ReadRunId(const std::string& text) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(value);
}

// "jrid": a number as it is, a text read as a whole decimal number; anything
// else names no run (0).
int64_t ReadJobRunId(const BencEntity& value) {
  if (value.IsInteger()) return value.GetInt64(0);
  if (!value.IsString()) return 0;
  return ReadRunId(value.GetString()).value_or(0);
}

bool ReadsTrue(const BencEntity* value) {
  if (value == nullptr) return false;
  if (value->IsInteger() || value->GetKind() == BENC_BOOL)
    return value->GetInt64(0) != 0 || value->GetBool(false);
  if (!value->IsString()) return false;
  const std::optional<int64_t> number = ReadRunId(value->GetString());
  return number.has_value() && *number != 0;
}

// The records for either output: a dictionary, or the JSON text of one
// written straight away.
template <typename Out>
void WriteSummary(const BaseTransfer& transfer, Out& record) {
  record.InsertInt64("id", static_cast<int64_t>(transfer.transferId));
  record.InsertInt64("run_id", transfer.mcInfo.jobRunId);
  record.InsertString("path", transfer.GetPath());
  record.InsertString("name", transfer.GetDisplayName());
  record.InsertString("status", transfer.GetStatus());
  std::string type;
  if (IsScriptOnlyJob(transfer)) {
    type = "script";
  } else {
    BaseTransfer::TransferTypeToString(type, transfer.GetKind());
  }
  record.InsertString("type", type);
  WriteErrors(transfer, record);
}

template <typename Out>
void WriteDetails(BaseTransfer& transfer, Out& record) {
  WriteSummary(transfer, record);
  const TransferSize& size = transfer.GetTransferSizeOrEmpty();
  const auto total = size.TotalFolderSize();
  const auto onDisk = size.CurrentSizeOnDisk();
  record.InsertInt("files_total", total.GetFiles());
  record.InsertInt64("size_total", static_cast<int64_t>(total.GetSize()));
  // The two are counted at different moments: while a file is replaced by a
  // smaller one or deleted mid-download, what is done must not read as more
  // than the whole.
  record.InsertInt("files_completed", std::min(onDisk.GetFiles(), total.GetFiles()));
  record.InsertInt64("size_completed",
                     static_cast<int64_t>(std::min(onDisk.GetSize(), total.GetSize())));
  record.InsertInt64("transferred_down", transfer.downTransferred);
  record.InsertInt64("transferred_up", transfer.upTransferred);
  record.InsertInt64("down_speed", transfer.downRate);
  record.InsertInt64("up_speed", transfer.upRate);
  int64_t connected = 0;
  int64_t proxied = 0;
  if (const std::shared_ptr<const FilesControllerListener::PeerList> peers = transfer.GetPeers()) {
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      if (peer == nullptr || !peer->IsOnline()) continue;
      ++connected;
      const TRANSPORT kind = peer->GetTransport();
      if (kind == TRANSPORT::PROXY || kind == TRANSPORT::PROXY_UTP3) ++proxied;
    }
  }
  record.InsertInt64("peers_count", connected);
  record.InsertInt64("peers_count_proxied", proxied);
  record.InsertString("permission", GrantsWriting(transfer) ? "rw" : "ro");
  record.InsertInt64("eta", transfer.GetEtaSeconds());
  if (transfer.GetKind() == BaseTransfer::kSyncFolder) {
    const SyncFolder* folder = dynamic_cast<const SyncFolder*>(&transfer);
    if (folder != nullptr && folder->IsSelectiveSync()) {
      record.InsertInt("files_selected", size.SelectedSizeOnPeer().GetFiles());
      record.InsertInt64("size_selected",
                         static_cast<int64_t>(size.SelectedSizeOnPeer().GetSize()));
    }
    record.InsertInt64("last_synced", transfer.lastSyncCompleted);
  } else if (const TransferJob* job = AsJob(transfer); job != nullptr) {
    record.InsertInt64("finish_time", job->GetFinishTime());
  }
}

// One record of the list, written onto its text.
void AppendRecord(BaseTransfer& transfer, bool summaryWithFinish, JsonObjectBuilder& record,
                  std::string& list) {
  if (list.size() > 1) list.push_back(',');
  if (summaryWithFinish) {
    WriteSummary(transfer, record);
    record.InsertInt64("finish_time", AsJob(transfer)->GetFinishTime());
  } else {
    WriteDetails(transfer, record);
  }
  record.AppendTo(list);
}

}  // namespace

void WriteRunSummary(const BaseTransfer& transfer, BencEntity& record) {
  WriteSummary(transfer, record);
}

void WriteRunDetails(BaseTransfer& transfer, BencEntity& record) {
  WriteDetails(transfer, record);
}

int32_t GetRuns(uint64_t, uint64_t, BencEntity& params, std::string& contentType, std::string& body,
                SyncApiConnection*) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kNoCoreStatus;
  // Written straight as JSON text: the records would otherwise be built as
  // dictionaries first, only to be written out and dropped.
  JsonObjectBuilder record;
  std::string list = "[";
  if (const BencEntity* runId = params.Find("#run_id"); runId != nullptr) {
    const std::optional<int64_t> wanted = ReadRunId(runId->IsString() ? runId->GetString() : "");
    if (wanted.has_value()) {
      for (BaseTransfer* transfer : manager->GetAllTransfers()) {
        if (transfer->mcInfo.jobRunId != *wanted) continue;
        AppendRecord(*transfer, IsScriptOnlyJob(*transfer), record, list);
      }
    }
  } else {
    list.reserve((manager->GetSyncFolders().size() + manager->GetTransferJobs().size()) * 400 + 2);
    for (BaseTransfer* folder : manager->GetSyncFolders())
      AppendRecord(*folder, false, record, list);
    for (BaseTransfer* job : manager->GetTransferJobs()) {
      if (!IsScriptOnlyJob(*job)) {
        AppendRecord(*job, false, record, list);
      } else if (AsJob(*job)->GetFinishTime() == 0) {
        AppendRecord(*job, true, record, list);
      }
    }
  }
  list.push_back(']');
  contentType = "application/json; charset=utf-8";
  body = std::move(list);
  return 200;
}

int32_t PatchTransfer(uint64_t, uint64_t, BencEntity& params, std::string&, std::string& body,
                      SyncApiConnection*) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kNoCoreStatus;
  BencEntity result(BENC_DICT);
  ErrorInfo failure;
  [&] {
    const BencEntity* jrid = params.Find("jrid");
    if (jrid == nullptr) {
      failure = ErrorInfo(SE_MISSING_REQUIRED_PARAMETER, "missing job run id, 'jrid'");
      return;
    }
    const int64_t runId = ReadJobRunId(*jrid);
    // Run id 0 is every transfer that never had a console run: no job.
    BaseTransfer* transfer =
        runId == 0 ? nullptr : manager->FindTransferByJobRunId(static_cast<uint64_t>(runId));
    if (transfer == nullptr) {
      failure = ErrorInfo(SE_OBJECT_NOT_FOUND, "job not found by run id");
      return;
    }
    TransferJob* job = transfer->IsTransferJob() ? dynamic_cast<TransferJob*>(transfer) : nullptr;
    if (const BencEntity* files = params.Find("files"); files != nullptr && files->IsDict()) {
      if (job == nullptr) {
        failure = ErrorInfo(SE_OPERATION_DENIED, "the transfer takes no files");
        return;
      }
      if (std::string refused; !SyncApiCommon::AreFilePathsAllowed(*files, &refused)) {
        failure = ErrorInfo(SE_FS_RESTRICTED_AREA, "The path is not allowed: " + refused);
        return;
      }
      if (!job->AddFiles(files->AsDict(), failure)) {
        if (!failure.IsError()) failure = ErrorInfo(SE_OPERATION_DENIED);
        return;
      }
      failure = ErrorInfo();
    }
    if (ReadsTrue(params.Find("commit")) && job != nullptr) job->Commit();
    if (const BencEntity* prefs = params.Find("preferences"); prefs != nullptr && prefs->IsDict()) {
      // A PATCH changes what it names: settings it leaves out stay.
      ErrorInfo applied = transfer->PatchSettingsFromDict(prefs->AsDict());
      if (applied.IsError()) {
        failure = applied;
        return;
      }
    }
    result.InsertInt("error", 0);
  }();
  if (failure.IsError()) {
    result.InsertInt64("error", static_cast<int64_t>(failure.sync_error));
    result.InsertString("message", failure.ToString());
  }
  body = result.ToJson();
  return 200;
}

}  // namespace RestApiV3
