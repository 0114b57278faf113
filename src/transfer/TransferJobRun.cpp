// A job's scripts: the setters, the choice of this agent's entry, the run
// through the script launcher, the output as history events, the result as
// the job's next state, and the time windows.
#include <ctime>
#include <string>

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/ScriptLauncher.h"
#include "logging/Log.h"
#include "orx/HistoryReporter.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/Sha1Digest.h"

namespace {

int64_t CoreWallClock() { return CachedWallClockSeconds(); }

std::atomic<TransferJob::WallClock> windowClock{&CoreWallClock};

int64_t SecondsSinceLocalMidnight() {
  const time_t now = static_cast<time_t>(windowClock.load()());
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// A command's JSON text for the log: scripts often hold credentials, so
// every "script" value is masked.
std::string MaskedJson(const BencEntity& command) {
  BencEntity copy = command;
  copy.MakeOwned();
  if (copy.IsDict()) {
    for (const char* system : {"win", "osx", "linux"}) {
      BencEntity* entry = copy.AsDict().Find(system);
      if (entry == nullptr || !entry->IsDict()) continue;
      if (entry->AsDict().Find("script") == nullptr) continue;
      BencEntity masked;
      masked.SetString("***");
      entry->AsDict().Replace("script", std::move(masked));
    }
  }
  return copy.ToJson();
}

}  // namespace

void TransferJob::SetWindowClock(WallClock clock) {
  windowClock.store(clock != nullptr ? clock : &CoreWallClock);
}

void TransferJob::SetCommand(const BencEntity& command) {
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: set command \"%s\"", &GetLogTag(),
           MaskedJson(command).c_str());
  scripts_.SetCommand(TransferJobScripts::kCommand, command);
}

void TransferJob::SetMasterCommand(const BencEntity& command) {
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: set master command \"%s\"", &GetLogTag(),
           MaskedJson(command).c_str());
  scripts_.SetCommand(TransferJobScripts::kMaster, command);
}

void TransferJob::SetCompleteCommand(const BencEntity& command) {
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: set complete command \"%s\"", &GetLogTag(),
           MaskedJson(command).c_str());
  scripts_.SetCommand(TransferJobScripts::kComplete, command);
}

void TransferJob::SetPreMoveCommand(const BencEntity& command) {
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: set pre-move command \"%s\"", &GetLogTag(),
           MaskedJson(command).c_str());
  scripts_.SetCommand(TransferJobScripts::kPreMove, command);
}

void TransferJob::SetEnvVars(const TransferJobScripts::Environment& variables) {
  // Without a cluster the list is the console's as it is.
  scripts_.SetEnvironment(variables);
}

ScriptParams TransferJob::MakeScriptParams(int32_t kind) const {
  bool found = false;
  ScriptParams params = scripts_.MakeScriptParams(kind, found);
  if (!found) {
    LogDebug(LogCategory::kCore, "TRANSFER: no command for my os \"%s\", command is \"%s\"",
             "linux", MaskedJson(scripts_.GetCommand(kind)).c_str());
  }
  return params;
}

void TransferJob::ExecuteCommand(const ScriptParams& params) {
  if (params.script.empty()) {
    OnCommandExecuted(0);
    return;
  }
  if (DeferScript(params)) return;
  GetListeners().Fire(&SyncCoreListener::OnTransferScriptStarted, static_cast<BaseTransfer*>(this));
  const std::string name = GetScriptName();
  // The script itself may hold credentials: the log names it by its length
  // and digest.
  const ByteVector digest =
      Sha1Digest(ByteVector(params.script.data(), params.script.size()));
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: will execute %s (%z bytes, SHA-1 %H)", &GetLogTag(),
           name.c_str(), static_cast<uint64_t>(params.script.size()), digest.data());
  auto job = std::make_unique<ExecuteScriptJob>(
      params, GetPath(), SettingsLevel().GetBool(TransferSettings::kBuildScriptWorkingDir), name,
      scripts_.GetEnvironment());
  constexpr int32_t kRunningScriptActivity = 5;
  job->SetActivity(kRunningScriptActivity, jobActivityMonitor_);
  auto snapshot = std::make_shared<const ScriptSnapshot>(
      ScriptSnapshot{name, eventMeta, transferId});
  connections_.push_back(std::make_unique<boost::signals2::scoped_connection>(
      job->Finished.connect([this](int32_t code) { OnScriptFinished(code); })));
  connections_.push_back(std::make_unique<boost::signals2::scoped_connection>(
      job->OutputLine.connect([snapshot](const std::string& line, bool isError) {
        OnScriptOutput(snapshot, line, isError);
      })));
  connections_.push_back(std::make_unique<boost::signals2::scoped_connection>(
      job->ControlReady.connect([this](IScriptControl* control) { OnScriptStarted(control); })));
  std::unique_ptr<ExecuteScriptJob> launched = std::move(job);
  const std::shared_ptr<ScriptLauncher>& launcher = scripts_.GetLauncher();
  if (!launcher || !launcher->Launch(launched)) {
    // Nothing will run it: the script counts as failed.
    LogMessage(LogCategory::kCore, "TRANSFER[%R]: %s could not be started", &GetLogTag(),
               name.c_str());
    OnScriptFinished(-1);
  }
}

void TransferJob::OnScriptStarted(IScriptControl* control) { scriptControl_.store(control); }

void TransferJob::OnScriptOutput(const std::shared_ptr<const ScriptSnapshot>& snapshot,
                                 const std::string& line, bool isError) {
  const std::string details = isError ? "{\"isError\":true}" : "{\"isError\":false}";
  HistoryReporter::Instance().ReportEvent(
      HistoryReporter::MakeEvent(line, kScriptOutputEventKind, HistoryEvent::kTrace, 4,
                                 snapshot->name, snapshot->metadata,
                                 ByteVector(details.data(), details.size())),
      snapshot->folderId);
}

void TransferJob::OnScriptFinished(int32_t exitCode) {
  scriptControl_.store(nullptr);
  GetListeners().Fire(&SyncCoreListener::OnTransferCommandFinished,
                      static_cast<BaseTransfer*>(this), static_cast<int>(exitCode));
  OnCommandExecuted(exitCode);
}

void TransferJob::OnCommandExecuted(int32_t exitCode) {
  const std::string name = GetScriptName();
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: executed %s, exit_code = %d", &GetLogTag(),
           name.c_str(), exitCode);
  // A result after the job ended (expired, or aborted on shutdown) changes
  // nothing.
  if (jobState >= kCompleted) return;
  if (exitCode != 0) {
    SYNC_ERROR code = SE_NO_ERROR;
    switch (jobState) {
      case kExecutingPreScript:
        code = SE_PRE_COMMAND_FAILED;
        break;
      case kExecutingPreMoveScript:
        code = SE_PRE_MOVE_COMMAND_FAILED;
        break;
      case kExecutingPostScript:
        code = SE_POST_COMMAND_FAILED;
        break;
      case kExecutingCompleteScript:
        code = SE_COMPLETE_COMMAND_FAILED;
        break;
      default:
        LogMessage(LogCategory::kCore, "TRANSFER[%R]: OnCommandExecuted: unexpected job state %d",
                   &GetLogTag(), jobState);
        // A failure must still show as one.
        code = SE_OPERATION_ABORTED;
        break;
    }
    std::string text;
    FormatString(text, "%s failed with error code %d",
                 (name.empty() ? std::string("Script") : name).c_str(), exitCode);
    SetJobState(kCriticalError);
    FailScript(code, text);
    Finish();
    return;
  }
  if (jobState == kExecutingCompleteScript) Finish();
}

void TransferJob::FailScript(SYNC_ERROR code, const std::string& text) {
  RaiseTransferError(kJobErrorScope, code, text);
}

void TransferJob::OnScriptWindowTick() {
  if (jobState != kWaitingScriptExecution) return;
  const TransferJobScripts::Window& window = scripts_.GetWindow(TransferJobScripts::kCommand);
  if (window.IsSet() && IsInsideWindow(window)) OnScriptWindowOpened();
}

bool TransferJob::IsInsideWindow(const TransferJobScripts::Window& window) {
  const int64_t now = SecondsSinceLocalMidnight();
  return window.start <= now && now < window.start + window.duration;
}
