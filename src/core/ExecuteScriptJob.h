#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/Worker.h"

class ScriptLauncher;

// A job that runs one script (a text an administrator wrote: a transfer job's
// script or a console function) as a separate process, on a disk thread of
// its own that the ScriptLauncher gives it; its completion runs on the core
// thread and frees the launcher's place for the next script. The running
// itself (Execute) belongs to the concrete script jobs.
//
// Threads: made and launched on the core thread; run on its drive's thread;
// completed on the core thread.
class ExecuteScriptJob : public Worker::Job {
 public:
  ExecuteScriptJob(std::string script, std::string name)
      : script_(std::move(script)), name_(std::move(name)) {}

  // Tells the launcher that ran the job, when it still exists.
  bool Complete() override;
  // The name given at construction (a script kind, a function's name).
  const char* GetName() const override { return name_.c_str(); }

  // The script's text. It may hold secrets: it never goes to a log.
  virtual const std::string& GetScript() const { return script_; }

  // Set by ScriptLauncher::Launch.
  void SetLauncher(std::weak_ptr<ScriptLauncher> launcher) { launcher_ = std::move(launcher); }
  // The drive pool the job runs on; -1 before it has one.
  int64_t GetDriveId() const { return driveId_; }
  void SetDriveId(int64_t driveId) { driveId_ = driveId; }

 private:
  const std::string script_;
  const std::string name_;
  std::weak_ptr<ScriptLauncher> launcher_;
  int64_t driveId_ = -1;
};
