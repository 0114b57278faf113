#include "posix/MainLoop.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "core/AgentSignals.h"
#include "core/ApplySettingsChange.h"
#include "core/CoreClock.h"
#include "core/MainLoopCommand.h"
#include "core/ReloadConfigFile.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "generic/SettingsTransaction.h"
#include "gui/desktop/AutoUpdater.h"
#include "gui/desktop/EmailCollection.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "statistics/Stat.h"
#include "torrent/TorrentSession.h"
#include "util/CallbackEvent.h"
#include "util/ExitStatus.h"
#include "util/ParseUtil.h"
#include "util/TimeBase.h"
#include "util/Version.h"

namespace {

constexpr uint8_t kTicksPerUpdateCheck = 30;
constexpr int64_t kUpdateCheckInterval = 86400;
constexpr int64_t kUpdateCheckRetryInterval = 300;
constexpr size_t kMaxBuildText = 255;

struct MainLoopMessage {
  uint32_t code;
  uint32_t commandId;
  void* argument;
};

// The queue: any thread appends under the mutex, the main thread takes the
// oldest message. A semaphore rather than a condition variable wakes the
// taker, because the shutdown signal's handler posts it too.
class MainLoopQueue {
 public:
  MainLoopQueue() {
    sem_init(&wake_, 0, 0);
    SetShutdownSignalWakeup(&wake_);
  }

  void Post(const MainLoopMessage& message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    }
    sem_post(&wake_);
  }

  // The oldest message into message, waiting for one; false at once, before
  // any message, while a shutdown signal waits to be acted on.
  bool Take(MainLoopMessage& message) {
    for (;;) {
      if (IsShutdownSignalPending()) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty()) {
          message = messages_.front();
          messages_.pop_front();
          return true;
        }
      }
      // More posts than messages taken only make the loop look once more.
      while (sem_wait(&wake_) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  std::mutex mutex_;
  sem_t wake_;
  std::deque<MainLoopMessage> messages_;
};

std::atomic<MainLoopQueue*> gQueue{nullptr};
std::atomic<bool> gShuttingDown{false};

bool PostCommand(uint32_t command, void* argument) {
  return PostMainLoopMessage(kMsgCommand, command, argument);
}

bool PostTick() {
  return PostMainLoopMessage(kMsgTick, 0, nullptr);
}

void PostQuit() {
  PostCommand(kCmdQuit, nullptr);
}

void QuitUnlessShuttingDown() {
  if (!IsShuttingDown()) RequestMainLoopQuit();
}

// Turns a received SIGINT or SIGTERM into one quit.
void ActOnShutdownSignal() {
  if (!MarkShutdownRequestLogged()) return;
  LogAlways("Received shutdown request via signal %d", GetShutdownSignalNumber());
  if (const ShutdownSignalSender* sender = GetShutdownSignalSender()) {
    if (sender->pid > 0) {
      LogAlways("The shutdown signal came from pid %d (%s, parent %d, uid %u)",
                static_cast<int>(sender->pid),
                sender->command[0] != '\0' ? sender->command : "its name not readable",
                static_cast<int>(sender->parent), static_cast<unsigned>(sender->uid));
    } else if (sender->fromProcess) {
      LogAlways(
          "The shutdown signal came from a process outside the agent's pid namespace (uid %u)",
          static_cast<unsigned>(sender->uid));
    } else {
      LogAlways("The shutdown signal came from no process (si_code %d)", sender->code);
    }
  }
  PostCommand(kCmdQuit, nullptr);
}

bool SaveRuntime(MainLoopState& state, int* error = nullptr) {
  UpdateRuntimeCounters(state, GetSecondsSinceStart());
  return SyncManager::SaveSettings(error);
}

void HandleMainLoopCommand(MainLoopState& state, uint32_t commandId, void* argument) {
  switch (commandId) {
    case kCmdQuit:
      QuitUnlessShuttingDown();
      break;
    case kCmdSaveRuntime:
      SaveRuntime(state);
      break;
    case kMainLoopCheckUpdate:
    case kMainLoopCheckUpdate2:
      StartUpdateCheck(state, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
      break;
    case kMainLoopSettingsTransaction: {
      // The loop owns the accepted transaction it was handed.
      std::unique_ptr<SettingsTransaction> transaction(static_cast<SettingsTransaction*>(argument));
      if (transaction->GetState() == SettingsTransaction::kAcceptedState) transaction->Commit();
      transaction.reset();
      ApplySettingsChange(false, true);
      break;
    }
    case CallbackEvent::kPostCommand: {
      // The loop took the event over when it was posted.
      std::unique_ptr<CallbackEvent> event(static_cast<CallbackEvent*>(argument));
      event->Invoke();
      break;
    }
    default:
      break;
  }
}

}  // namespace

void CreateMainLoopQueue() {
  if (gQueue.load() == nullptr) gQueue.store(new MainLoopQueue());
  SetMainLoopPoster(PostCommand);
  SetMainLoopTickPoster(PostTick);
  SetQuitCommandPoster(PostQuit);
}

bool PostMainLoopMessage(uint32_t code, uint32_t commandId, void* argument) {
  MainLoopQueue* queue = gQueue.load();
  if (queue == nullptr) return false;
  queue->Post({code, commandId, argument});
  return true;
}

void RequestMainLoopQuit() {
  SetShuttingDown(true);
  PostMainLoopMessage(kMsgExitLoop, 0, nullptr);
}

// No reader orders other data by the flag: relaxed is enough.
bool IsShuttingDown() {
  return gShuttingDown.load(std::memory_order_relaxed);
}

void SetShuttingDown(bool value) {
  gShuttingDown.store(value, std::memory_order_relaxed);
}

void MainLoopDispatch(MainLoopState& state, uint32_t code, uint32_t commandId, void* argument) {
  switch (code) {
    case kMsgTick:
      MainLoopTick(state);
      break;
    case kMsgCommand:
      HandleMainLoopCommand(state, commandId, argument);
      break;
    case kCmdQuit:
    case kMsgQuitRequest:
      QuitUnlessShuttingDown();
      break;
    default:
      break;
  }
}

void MainLoopTick(MainLoopState& state) {
  if (state.inTick || TorrentSession::IsShuttingDown()) return;
  state.inTick = true;
  if (state.skipNextTick) {
    state.skipNextTick = false;
  } else if (AdvanceUpdateCheckCounter(state, AutoUpdater::AutomaticChecks(),
                                       SyncManager::IsStarted(), CachedWallClockSeconds())) {
    state.lastStartFailed = !StartUpdateCheck(state, kUpdateCheckPeriodic);
  }
  ActOnShutdownSignal();
  if (TakeReloadRequest()) ReloadConfigFile();
  state.inTick = false;
}

bool AdvanceUpdateCheckCounter(MainLoopState& state, bool checksOn, bool coreStarted, int64_t now) {
  if (++state.tickCounter < kTicksPerUpdateCheck) return false;
  state.tickCounter = 0;
  if (!checksOn || !coreStarted) return false;
  const int64_t interval = state.lastStartFailed ? kUpdateCheckRetryInterval : kUpdateCheckInterval;
  return state.lastCheckTime + interval < now;
}

bool StartUpdateCheck(MainLoopState& state, uint32_t flags) {
  if (!AutoUpdater::AutomaticChecks()) flags |= kUpdateCheckAutomaticOff;
  const bool started = AutoUpdater::Instance().CheckNewVersion(flags);
  if (started) state.lastCheckTime = CachedWallClockSeconds();
  return started;
}

void UpdateRuntimeCounters(MainLoopState& state, int64_t secondsSinceStart) {
  // A clock read before the last accounting adds nothing rather than taking
  // time away.
  const int64_t added = std::max<int64_t>(secondsSinceStart - state.accountedRuntime, 0);
  state.accountedRuntime += added;
  CoreSettingsRecord& core = CoreSettings();
  core.v.store(ParseVersionString(Version::Current().ToString(3)));
  core.rt.store(core.rt.load() + added);
  const int64_t sinceBorn = static_cast<int64_t>(core.runtime_since_born.load()) + added;
  core.runtime_since_born.store(
      static_cast<int32_t>(std::min<int64_t>(sinceBorn, std::numeric_limits<int32_t>::max())));
}

int RunMainLoop(const std::string& revision, const std::string& version) {
  if (revision.size() > kMaxBuildText || version.size() > kMaxBuildText) ASSERT_FATAL();
  ASSERT_OR_REPORT(DebugOptions::Get() != nullptr);
  MainLoopState state;
  MainLoopQueue* queue = gQueue.load();
  ASSERT_OR_REPORT(queue != nullptr);
  MainLoopMessage message = {};
  while (queue != nullptr) {
    if (!queue->Take(message)) {
      ActOnShutdownSignal();
    } else if (message.code == kMsgExitLoop) {
      break;
    } else {
      MainLoopDispatch(state, message.code, message.commandId, message.argument);
    }
  }
  MarkShutdownBegun();
  AutoUpdater::Instance().Cancel();
  EmailCollection::Instance().Cancel();
  SyncManager::Destroy();
  Stat::Instance().Reset();
  // A store never loaded has nothing to save, and refuses to. The log has
  // ended: the reason goes into the exit status's line.
  int error = 0;
  if (!SaveRuntime(state, &error) && Settings::IsMarkedLoaded()) {
    AddShutdownSaveFailure("settings.dat could not be saved at shutdown: " +
                           Settings::SaveFailureText(error));
  }
  const int status = ReportExitStatus(revision, version);
  SetShuttingDown(false);
  return status;
}
