#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ExecuteScriptJob.h"

class DiskIO;
class RunContext;
class RunningScripts;

// Starts script jobs with a bound on how many run at once
// (max_running_scripts, 0 or less: no bound) and gives each running job a
// disk I/O drive pool of its own, so that a script that runs long or hangs
// holds one dedicated disk thread and nothing else. Jobs beyond the bound
// wait, and start in launch order, each on the drive of the job whose
// completion freed its place. The core manager makes one at its start and
// holds it by shared pointer. With a record path, every script it runs is
// in that record while it runs, and what an earlier run left there is ended
// at construction (RunningScripts).
//
// Threads: core thread only (Launch, OnJobDone and the posted drive removal);
// EndScriptsForStop on the stopping thread once the core thread has ended.
class ScriptLauncher : public std::enable_shared_from_this<ScriptLauncher> {
 public:
  explicit ScriptLauncher(std::shared_ptr<RunContext> runContext,
                          const std::string& recordPath = std::string());
  // Jobs still waiting are destroyed without running.
  ~ScriptLauncher();
  ScriptLauncher(const ScriptLauncher&) = delete;
  ScriptLauncher& operator=(const ScriptLauncher&) = delete;

  // Takes the job over when it starts on a drive of its own or waits for a
  // place; false, the job left with the caller, when no drive can run it.
  bool Launch(std::unique_ptr<ExecuteScriptJob>& job);
  // Called by the completed job, on the core thread: its place goes to the
  // oldest waiting job, on the same drive, or the drive is removed.
  void OnJobDone(ExecuteScriptJob& job);

  // The agent stops: every job that holds a drive ends its script at once,
  // unless it was told to end with a grace or to run on; so the disk threads
  // that run scripts end within the longest grace given.
  void EndScriptsForStop();

  // Jobs that hold a drive (queued on it or running) and have not completed.
  int32_t GetRunningCount() const { return runningCount_; }
  size_t GetWaitingCount() const { return waiting_.size(); }

 private:
  // Queues the job on the drive; on success the job holds a place.
  bool Queue(DiskIO& diskIO, std::unique_ptr<ExecuteScriptJob>& job, int64_t driveId);

  const std::shared_ptr<RunContext> runContext_;
  const std::shared_ptr<RunningScripts> runningScripts_;
  // The jobs that hold a drive (the pointer only names the job, which its
  // pool may have dropped) and their controls.
  std::vector<std::pair<const ExecuteScriptJob*, std::weak_ptr<ExecuteScriptJob::ControlCb>>>
      holding_;
  int32_t runningCount_ = 0;
  std::deque<std::unique_ptr<ExecuteScriptJob>> waiting_;
};
