// The job states: the table, the two ways a state changes, completion, the
// finish step, the name lookups and the status texts.
#include <string>

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "logging/Log.h"
#include "orx/TransferEventHandler.h"
#include "transfer/TransferJob.h"
#include "util/Interceptor.h"
#include "util/FormatArgs.h"

namespace {

constexpr const char* kStateNames[TransferJob::kStateCount] = {
    "INVALID",
    "WAITING_COMMIT",
    "EXECUTING_PRE_SCRIPT",
    "WORKING",
    "WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION",
    "EXECUTING_PRE_MOVE_SCRIPT",
    "MOVING",
    "CLEANING_UP_DST",
    "WAITING_SCRIPT_EXECUTION",
    "EXECUTING_POST_SCRIPT",
    "SEEDING",
    "EXECUTING_COMPLETE_SCRIPT",
    "CLEANING_UP_SRC",
    "ARCHIVING_LOGS",
    "COMPLETED",
    "EXPIRED",
    "CRITICAL_ERROR",
    "SCRIPT_ABORTED_ON_SHUTDOWN",
};

// The scripts' display names, in the order every lookup uses.
struct ScriptStateName {
  const char* name;
  int32_t state;
};
constexpr ScriptStateName kScriptNames[] = {
    {"Pre-indexing script", TransferJob::kExecutingPreScript},
    {"Post-download script", TransferJob::kExecutingPostScript},
    {"Complete script", TransferJob::kExecutingCompleteScript},
    {"Pre-move script", TransferJob::kExecutingPreMoveScript},
};

// The texts of the states that do not look at the transfer's own status.
constexpr const char* kStateTexts[TransferJob::kStateCount] = {
    "invalid state",
    nullptr,
    "executing pre-indexing script",
    nullptr,
    "waiting for pre-move script execution",
    "executing pre-move script",
    "moving files",
    "cleaning up destination folder",
    "waiting for scheduled script",
    "executing post-download script",
    nullptr,
    "executing complete script",
    nullptr,
    "archiving script logs",
    "successfully finished",
    "expired",
    "error",
    "script aborted on agent shutdown",
};

bool IsValidState(int32_t state) { return state >= 0 && state < TransferJob::kStateCount; }

}  // namespace

const char* TransferJob::StateName(int32_t state) {
  return IsValidState(state) ? kStateNames[state] : "";
}

void TransferJob::SetJobState(int32_t state) {
  if (state == jobState) return;
  if (!IsValidState(state)) {
    // A damaged record or a programming error: the job ends in its error
    // state rather than in a number nothing knows.
    LogMessage(LogCategory::kCore, "TRANSFER[%R]: invalid job state %d, taken as \"%s\"",
               &GetLogTag(), state, kStateNames[kCriticalError]);
    state = kCriticalError;
    if (state == jobState) return;
  }
  if (jobState == kExpired) ASSERT_FAILED();
  if (Interceptor::IsOpen()) {
    std::string message;
    FormatString(message, "{\"id\": 4, \"from\": \"%s\", \"to\": \"%s\"}", StateName(jobState),
                 StateName(state));
    Interceptor::Exchange(message.data(), message.size());
  }
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: change state from \"%s\" to \"%s\"", &GetLogTag(),
           StateName(jobState), StateName(state));
  jobState = state;
  if (state == kSeeding) {
    if (statsTask_) statsTask_->ForceRun("Transfer finished");
    if (filesController && filesController->initialized) filesController->SaveFiles(true, false);
    if (SyncManager* manager = Manager()) manager->MarkConfigDirty();
  }
  GetListeners().Fire(&SyncCoreListener::OnTransferStateChanged, static_cast<BaseTransfer*>(this));
  if (state >= kCompleted) {
    if (filesController && filesController->initialized && state != kCompleted &&
        !SettingsLevel().GetBool(TransferSettings::kTransferJobKeepSuffixes)) {
      filesController->QueueCleanTempFiles(false);
    }
    GetEventsLog().Stop();
    GetEventsLog().ArchiveAll();
  }
  if (state == kWorking && completeRequested_) {
    completeRequested_ = false;
    SetJobState(kSeeding);
    Complete();
  }
  if (state == kMoving && filesController) filesController->DisablePeriodicScan();
}

void TransferJob::ChangeState(int32_t state) {
  if (state == kExpired || state == kScriptAbortedOnShutdown) {
    if (IScriptControl* control = scriptControl_.load()) {
      control->Abort(SettingsLevel().GetInt(TransferSettings::kTransferJobScriptTimeoutOnTermination));
    }
  }
  SetJobState(state);
  ClearCurrentRates();
  UpdateCounters();
  if (statsTask_) statsTask_->ForceRun("Transfer state changed");
  const bool stop = ShouldStopSyncInState(state);
  if (stop) Stop(2, false, true);
  if (ShouldUnloadFilesInState(state) && filesController) {
    filesController->RemovePrefsFolder();
    UnloadFilesController();
    if (stop) DisableDiscovery(state == kExecutingCompleteScript);
  }
  if (state == kExpired) expiration_ = CachedWallClockSeconds();
}

void TransferJob::Finish() {
  finishTime_ = CachedWallClockSeconds();
  if (jobState < kCompleted) SetJobState(kCompleted);
}

bool TransferJob::Complete() {
  if (jobState != kSeeding) {
    const int32_t role = 0;  // no cluster is built: every job is unclustered
    if (role == 0) {
      LogDebug(LogCategory::kCore, "TRANSFER[%R]: Can't complete transfer in state %s",
               &GetLogTag(), GetStateName());
      return false;
    }
  }
  ChangeState(kExecutingCompleteScript);
  ExecuteCommand(MakeScriptParams(TransferJobScripts::kComplete));
  return true;
}

std::string TransferJob::GetScriptName() const {
  for (const ScriptStateName& script : kScriptNames) {
    if (script.state == jobState) return script.name;
  }
  return std::string();
}

std::string TransferJob::GetStateDisplayName() const {
  std::string name = GetScriptName();
  return name.empty() ? std::string(GetStateName()) : name;
}

int32_t TransferJob::ScriptStateFromName(std::string_view name) const {
  for (const ScriptStateName& script : kScriptNames) {
    if (name == script.name) return script.state;
  }
  ASSERT_FAILED();
  return kCriticalError;
}

int32_t TransferJob::StateFromName(std::string_view name) const {
  for (const ScriptStateName& script : kScriptNames) {
    if (name == script.name) return script.state;
  }
  for (int32_t state = 0; state < kStateCount; ++state) {
    if (name == kStateNames[state]) return state;
  }
  ASSERT_FAILED();
  return kCriticalError;
}

std::string TransferJob::GetStateStatus(const std::string& base) const {
  if (!IsValidState(jobState)) return kStateTexts[kCriticalError];
  if (kStateTexts[jobState] != nullptr) return kStateTexts[jobState];
  if (!base.empty()) return base;
  if (jobState == kWaitingCommit) {
    if (peersOnline == 0) return "no peers";
    SyncFileEntry* root = filesController ? filesController->GetRootEntry() : nullptr;
    if (root != nullptr && root->GetChildren().IsEmpty()) return "waiting for files from source";
    return "downloading";
  }
  if (jobState == kSeeding) return "seeding";
  if (jobState == kWorking) {
    if (!CanAddFiles()) return "downloading";
    if (filesController && (filesController->initialScanPending || IsIndexing())) {
      return "indexing";
    }
    return "seeding";
  }
  // CLEANING_UP_SRC outside a master.
  return "cleaning up source folder";
}

std::string TransferJob::GetStatus() const { return GetStateStatus(BaseTransfer::GetStatus()); }
