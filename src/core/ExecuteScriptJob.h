#pragma once

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/Worker.h"
#include "util/ByteVector.h"

class RunningScripts;
class ScriptLauncher;

// One script as the job receives it: its text, how it is run and the file
// name's extension. shell empty: the file is executed itself; exactly
// "/bin/sh": the file is /bin/sh's only argument; anything else: a command
// prefix that /bin/sh -c runs with the file's path after a blank.
struct ScriptParams {
  std::string script;
  std::string shell;
  std::string extension;
};

// Ends a running script from any thread.
class IScriptControl {
 public:
  virtual ~IScriptControl() = default;
  // The script ends at once (grace 0 or less) or after the grace.
  virtual void Abort(int64_t graceSeconds) = 0;
  // The agent stops and the script runs on past it: nothing waits for it any
  // more (the next start ends what is left of it).
  virtual void LetGo() = 0;
};

// A job that runs one script (a text an administrator wrote: a transfer job's
// script or a console function) as a separate process, on a disk thread of
// its own that the ScriptLauncher gives it; its completion runs on the core
// thread and frees the launcher's place for the next script. The script is
// written to a fresh file in the temporary folder, run there through the
// process launcher with the agent's environment plus the job's variables,
// and deleted after the run. Every process of the script carries the run's
// mark in its environment: a script that was aborted, one that left its
// process group or its session included, ends whole.
//
// Threads: made, connected and launched on the core thread; run on its
// drive's thread, which emits ControlReady, OutputData and OutputLine;
// completed on the core thread, which emits Finished.
class ExecuteScriptJob : public Worker::Job {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // A script of text alone (no shell, no extension).
  ExecuteScriptJob(std::string script, std::string name);
  ExecuteScriptJob(ScriptParams params, std::string workingDir, bool buildWorkingDir,
                   std::string name, Environment environment);
  ~ExecuteScriptJob() override;

  // Creates the script file, builds the working folder when asked, runs the
  // script and deletes the file; always true.
  bool Execute() override;
  // Emits Finished, then tells the launcher that ran the job, when it still
  // exists.
  bool Complete() override;
  // Empty before the start; then the activity's text with the name and the
  // seconds the script has run.
  std::string GetDescription() const override;
  // The name given (a script kind, a function's name).
  const char* GetName() const override { return name_.c_str(); }

  // Runs the file at scriptPath: the exit code, 1 after a signal (every
  // abort), 249 to 255 when the child could not set itself up, a system
  // error number when fork or the wait failed, -1 without pipes.
  virtual int32_t RunScript(const std::string& scriptPath);

  void SetParams(const ScriptParams& params) { params_ = params; }
  void SetWorkingDir(const std::string& dir) { workingDir_ = dir; }
  void SetBuildWorkingDir(bool build) { buildWorkingDir_ = build; }
  void SetName(const std::string& name) { name_ = name; }
  void SetEnvironment(const Environment& environment) { environment_ = environment; }
  const ScriptParams& GetParams() const { return params_; }

  // The script's text. It may hold secrets: it never goes to a log.
  virtual const std::string& GetScript() const { return params_.script; }

  // Set by ScriptLauncher::Launch.
  void SetLauncher(std::weak_ptr<ScriptLauncher> launcher) { launcher_ = std::move(launcher); }
  void SetRunningScripts(std::shared_ptr<RunningScripts> record) {
    runningScripts_ = std::move(record);
  }

  // The drive pool the job runs on; -1 before it has one.
  int64_t GetDriveId() const { return driveId_; }
  void SetDriveId(int64_t driveId) { driveId_ = driveId; }

  // The agent's environment with the job's variables set over it, and the
  // run's mark once it runs, as "name=value" texts in ascending byte order
  // of the names.
  std::vector<std::string> BuildEnvironment() const;
  // Hands a chunk of the script's output on and cuts it into lines at every
  // carriage return or line feed; empty lines are dropped. A script may
  // print without end: a line keeps its first kMaxLineBytes, and a run
  // reports at most kMaxReportedLines lines and kMaxReportedBytes bytes;
  // the rest is counted, and one line at the end says what was cut.
  void OnOutput(const ByteVector& chunk, uint64_t length, bool isError);

  static constexpr size_t kMaxLineBytes = 16384;
  static constexpr uint64_t kMaxReportedLines = 5000;
  static constexpr uint64_t kMaxReportedBytes = 1048576;

  // The exit code; on the core thread.
  boost::signals2::signal<void(int32_t)> Finished;
  // One non-empty line of the output without its break; isError: standard
  // error.
  boost::signals2::signal<void(const std::string&, bool)> OutputLine;
  // Every chunk as read, and one line feed per stream once the script ended.
  boost::signals2::signal<void(const ByteVector&, uint64_t, bool)> OutputData;
  // The control of the started process (also when its fork failed); valid
  // until Finished.
  boost::signals2::signal<void(IScriptControl*)> ControlReady;

  // The abort side: the job's own copy of the abort channel while the
  // process runs; shared, so that a stop that reaches a job already gone
  // finds it expired. The copy is closed only after the cell is reset, under the
  // same lock as the write, so an abort never writes to a reused descriptor.
  class ControlCb : public IScriptControl {
   public:
    void Abort(int64_t graceSeconds) override;
    void LetGo() override;
    // The agent stops: the script ends at once, also when it starts only
    // after this, unless it was already told to end or to run on.
    void EndForStop();
    // Keeps a duplicate of the launcher's descriptor, and passes on a stop
    // that came before it.
    void Open(int abortDescriptor);
    // Forgets and closes the duplicate.
    void Close();
    int32_t GraceSeconds() const;
    // An abort reached the running script (it was killed, or had its grace).
    bool WasAborted() const { return aborted_.load(); }
    bool WasLetGo() const;

   private:
    // Under mutex_: the byte reaches the script's runner when it runs.
    void SendLocked(char byte);

    std::mutex mutex_;
    int abortPipeFd_ = -1;
    std::atomic<int64_t> graceSeconds_{-1};
    std::atomic<bool> aborted_{false};
    // The byte the stop sent (to let go, to end), 0 before; under mutex_.
    std::atomic<char> stopByte_{0};
  };

  // The stop's way to the job's control: expired once the job is gone.
  std::weak_ptr<ControlCb> GetControl() const { return control_; }

 private:
  // The file's path, or empty with the reason logged and its system error
  // number in error (0 when there is none). The file is the owner's alone:
  // 0600, or 0700 when it is executed itself.
  std::string CreateScriptFile(int& error);
  // Emits a finished line of the stream within the run's bounds, or counts
  // it as cut; cutBytes: what its own cap already took from it.
  void ReportLine(const ByteVector& line, uint64_t cutBytes, bool isError);
  // The one line that says what the bounds cut, when they cut anything.
  void ReportCut();

  const std::shared_ptr<ControlCb> control_ = std::make_shared<ControlCb>();
  int32_t result_ = 0;
  ScriptParams params_;
  std::string workingDir_;
  std::string name_;
  Environment environment_;
  std::weak_ptr<ScriptLauncher> launcher_;
  std::shared_ptr<RunningScripts> runningScripts_;
  // Random hexadecimal, drawn at the run's start.
  std::string mark_;
  int64_t driveId_ = -1;
  // The unfinished last line of each stream, at most kMaxLineBytes, and
  // what its cap took from it.
  ByteVector pendingOut_;
  ByteVector pendingErr_;
  uint64_t pendingOutCut_ = 0;
  uint64_t pendingErrCut_ = 0;
  uint64_t reportedLines_ = 0;
  uint64_t reportedBytes_ = 0;
  uint64_t cutLines_ = 0;
  uint64_t cutBytes_ = 0;
  bool buildWorkingDir_ = false;
  std::atomic<int64_t> startTime_{-1};
};
