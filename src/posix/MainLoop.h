#pragma once

#include <cstdint>
#include <string>

// The main thread's command loop, which the main thread runs once start-up is
// over: it waits on a queue of small messages that any thread posts. Its
// one-second tick (posted by the core thread while the network session runs)
// runs the configuration reload that SIGHUP asks for and considers the
// periodic version check; its commands save the run-time counters, start
// version checks and quit. A SIGINT or SIGTERM wakes the loop at once and
// becomes one orderly quit. When a quit is asked for the loop ends and the
// main thread runs the final steps.
//
// Threads: any thread posts; RunMainLoop and every handler run on the main
// thread. The queue is made by CreateMainLoopQueue and lives until the
// process ends.

// Message codes.
constexpr uint32_t kMsgTick = 0x7FFF;
constexpr uint32_t kMsgCommand = 0x8004;
constexpr uint32_t kMsgQuitRequest = 0x8011;
constexpr uint32_t kMsgExitLoop = 0x8012;
// Command ids carried by kMsgCommand; the version check's ids are those of
// core/MainLoopCommand.h.
constexpr uint32_t kCmdQuit = 259;
constexpr uint32_t kCmdSaveRuntime = 260;

// Flags of a version check.
constexpr uint32_t kUpdateCheckPeriodic = 0x1;
constexpr uint32_t kUpdateCheckAutomaticOff = 0x10;

// The loop's own state, owned by RunMainLoop for the length of the loop.
struct MainLoopState {
  // The first tick after start only clears this.
  bool skipNextTick = true;
  // Ticks since the version check was last considered, 0 to 29.
  uint8_t tickCounter = 0;
  // Cached wall-clock seconds at which the last version check started.
  int64_t lastCheckTime = 0;
  bool lastStartFailed = false;
  bool inTick = false;
  // Seconds since start already added to the run-time counters.
  int64_t accountedRuntime = 0;
};

// Makes the queue and installs the posters of main-loop commands, of the
// core thread's tick and of quit requests (PostMainLoopCommand,
// PostMainLoopTick, RequestQuit); before this they are dropped.
void CreateMainLoopQueue();
// Queues a message; false when there is no queue yet.
bool PostMainLoopMessage(uint32_t code, uint32_t commandId, void* argument);
// Sets the shutting-down flag and tells the loop to end.
void RequestMainLoopQuit();
// The process-wide shutting-down flag.
bool IsShuttingDown();
void SetShuttingDown(bool value);

// Handles one message by code (kMsgExitLoop aside, which RunMainLoop takes).
void MainLoopDispatch(MainLoopState& state, uint32_t code, uint32_t commandId, void* argument);
// The one-second tick. Does nothing while a tick runs or once the torrent
// session has begun its shutdown.
void MainLoopTick(MainLoopState& state);
// Counts one tick toward the version check: every 30th tick the counter
// starts again, and the check is due when checks are on, the core manager
// has started and the last start lies further back than a day (5 minutes
// after a failed start) at the wall-clock time now.
bool AdvanceUpdateCheckCounter(MainLoopState& state, bool checksOn, bool coreStarted, int64_t now);
// Starts a version check with the flags (kUpdateCheckAutomaticOff added when
// automatic checks are off); true when it started.
bool StartUpdateCheck(MainLoopState& state, uint32_t flags);
// Adds the seconds since start not yet accounted to the run-time counters
// (rt and runtime_since_born) and records the version that counted them;
// seconds already added are never added again.
void UpdateRuntimeCounters(MainLoopState& state, int64_t secondsSinceStart);

// Runs the loop until it is told to end, then stops the core manager, saves
// the run-time counters, reports a quit reason with the two texts on
// standard error and returns the exit status. The texts are the build
// revision and the version, each at most 255 characters. Main thread.
int RunMainLoop(const std::string& revision, const std::string& version);
