#include "core/ExecuteScriptJob.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/RunningScripts.h"
#include "core/ScriptLauncher.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "fs/util/TempFileName.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/Random.h"
#include "util/linux/LinkFreeWalk.h"
#include "util/posix/DescriptorCopy.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/PrivateFifo.h"
#include "util/posix/RunProcess.h"

namespace {

constexpr const char* kScriptFilePrefix = "com.quorvex.MarlundAgent";
constexpr size_t kTempPathSize = 1024;
// The byte of an abort that ends the script (its grace as stored).
constexpr char kAbortByte = '1';

// text as one word of a /bin/sh command line: in single quotes, a quote in it
// written '\''.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

ExecuteScriptJob::ExecuteScriptJob(std::string script, std::string name) : name_(std::move(name)) {
  params_.script = std::move(script);
}

ExecuteScriptJob::ExecuteScriptJob(ScriptParams params, std::string workingDir,
                                   bool buildWorkingDir, std::string name, Environment environment)
    : params_(std::move(params)),
      workingDir_(std::move(workingDir)),
      name_(std::move(name)),
      environment_(std::move(environment)),
      buildWorkingDir_(buildWorkingDir) {}

ExecuteScriptJob::~ExecuteScriptJob() {
  control_->Close();
}

bool ExecuteScriptJob::Execute() {
  uint64_t random = 0;
  RandomBytes(&random, sizeof(random));
  FormatString(mark_, "%016Lx", random);
  int error = 0;
  const std::string path = CreateScriptFile(error);
  // Consumers read 0 as success: a script that could not even be written
  // reports its reason, or -1.
  if (path.empty()) result_ = error != 0 ? error : -1;
  if (!path.empty()) {
    result_ = 0;
    bool ready = true;
    if (buildWorkingDir_ && !workingDir_.empty() &&
        !CreateDirectories((workingDir_ + "/").c_str())) {
      const int error = errno;
      LogMessage(LogCategory::kFiles,
                 "SCRIPT: Unable to build script working dir \"%s\", error = %d",
                 workingDir_.c_str(), error);
      result_ = error;
      ready = error == 0;
    }
    if (ready) {
      startTime_.store(CachedWallClockSeconds());
      result_ = RunScript(path);
    }
    OsFile::Unlink(path.c_str());
  }
  // A script let go runs on: the record keeps it for the next start.
  if (runningScripts_ && !control_->WasLetGo()) runningScripts_->Remove(mark_);
  return true;
}

std::string ExecuteScriptJob::CreateScriptFile(int& error) {
  char folder[kTempPathSize];
  if (GetTempPath(sizeof(folder), folder) == 0) {
    error = errno;
    LogMessage(LogCategory::kFiles,
               "SCRIPT: Unable to create script file, GetTempPath failed, err = %d", error);
    return std::string();
  }
  uint64_t random = 0;
  RandomBytes(&random, sizeof(random));
  std::string name;
  FormatString(name, "%s.%Ld.%Lu", kScriptFilePrefix, driveId_, random);
  if (!params_.extension.empty()) name += "." + params_.extension;
  const std::string path = NormalizePath(std::string(folder) + "/" + name);
  // The name is new: a file or link planted there is removed, and the file
  // is made exclusively, never written through a link.
  OsFile::Unlink(path.c_str());
  // Recorded before it exists: a kill at any later moment leaves it named.
  // Without the record a kill would leave it running unknown: not started.
  if (runningScripts_) {
    error = runningScripts_->Add(mark_, path);
    if (error != 0) {
      LogMessage(LogCategory::kFiles, "SCRIPT: Not started: its record cannot be written, err = %d",
                 error);
      return std::string();
    }
  }
  // Scripts carry credentials: nobody but the agent's user reads them.
  const bool executed = params_.shell.empty();
  int descriptor = OsFile::OpenRaw(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   executed ? 0700 : 0600);
  if (descriptor == -1) {
    error = errno;
    LogMessage(LogCategory::kFiles, "SCRIPT: Unable to create script file %s, err = %d",
               path.c_str(), error);
    return std::string();
  }
  error = WriteAll(descriptor, params_.script.data(), params_.script.size());
  if (error != 0) {
    LogMessage(LogCategory::kFiles, "SCRIPT: Unable to create script file %s, err = %d",
               path.c_str(), error);
  } else if (executed && fchmod(descriptor, 0700) != 0) {
    // The umask may have taken the owner's execute bit.
    error = errno;
    LogMessage(LogCategory::kFiles,
               "SCRIPT: Unable to set executable script file permissions %s, err = %d",
               path.c_str(), error);
  }
  OsFile::Close(&descriptor);
  if (error != 0) {
    OsFile::Unlink(path.c_str());
    return std::string();
  }
  return path;
}

int32_t ExecuteScriptJob::RunScript(const std::string& scriptPath) {
  ProcessRunParams run;
  if (params_.shell == "/bin/sh") {
    run.arguments = {"/bin/sh", scriptPath};
  } else if (!params_.shell.empty()) {
    // Quoted: a temporary folder or an extension with a blank or a quote
    // still names the file.
    run.arguments = {"/bin/sh", "-c", params_.shell + " " + ShellQuoted(scriptPath)};
  } else {
    run.arguments = {scriptPath};
  }
  run.environment = BuildEnvironment();
  run.workingFolder = workingDir_;
  if (!workingDir_.empty()) {
    // The script runs in the directory the agent reaches, or not at all,
    // wherever the name leads by the time the script starts: the folder
    // walked with no link followed but the own user's (what every folder's
    // root is taken by), and the same one the agent holds for it when it is
    // a folder's root.
    std::string canonical;
    const int folder = ResolveCanonicalPath(workingDir_, canonical)
                           ? OpenLinkFreeDirectory(canonical, false, 0)
                           : -1;
    struct stat reached {};
    struct stat held {};
    bool same = folder >= 0 && fstat(folder, &reached) == 0 &&
                OsFile::Stat(workingDir_.c_str(), &held, true) == 0;
    int error = errno;
    CloseLinkFreeDirectory(folder);
    if (same && (reached.st_dev != held.st_dev || reached.st_ino != held.st_ino)) {
      same = false;
      error = EXDEV;
    }
    if (!same) {
      LogMessage(LogCategory::kFiles,
                 "SCRIPT: %s: its working folder \"%s\" is not reached as checked, err = %d",
                 name_.c_str(), workingDir_.c_str(), error);
      return error != 0 ? error : -1;
    }
    run.workingFolderIdentity.emplace(static_cast<uint64_t>(reached.st_dev),
                                      static_cast<uint64_t>(reached.st_ino));
  }
  run.timeout = 0;
  run.onData = [this](ByteVector chunk, bool isError) {
    const uint64_t length = chunk.size();
    OnOutput(chunk, length, isError);
  };
  run.onStarted = [this](int, int abortDescriptor) {
    control_->Open(abortDescriptor);
    ControlReady(control_.get());
  };
  run.abortDelay = [this] { return control_->GraceSeconds(); };
  run.endsAtStop = true;
  // A script may run for hours: it does not count as a stuck job.
  SetBusy(false);
  const ProcessRunResult result = RunProcess(run);
  SetBusy(true);
  control_->Close();
  // The group is gone; processes that left it (a session of their own)
  // still carry the mark.
  if (control_->WasAborted()) {
    const int ended = EndMarkedProcesses(mark_);
    if (ended != 0) {
      LogMessage(LogCategory::kFiles, "SCRIPT: %s: %d processes outside its group ended",
                 name_.c_str(), ended);
    }
  } else if (result.outputHeldPastExit) {
    // The script's own exit ends its run: what it left on its output is
    // ended as a stop ends it (its group is gone already), so that no
    // process of a finished run holds a place or a pipe.
    const int ended = EndMarkedProcesses(mark_);
    LogMessage(LogCategory::kFiles,
               "SCRIPT: %s: ended, what it started held its output: its group and %d processes "
               "outside it ended",
               name_.c_str(), ended);
  }
  const char lineFeedByte = '\n';
  const ByteVector lineFeed(&lineFeedByte, 1);
  OnOutput(lineFeed, 1, true);
  OnOutput(lineFeed, 1, false);
  ReportCut();
  return result.code;
}

std::vector<std::string> ExecuteScriptJob::BuildEnvironment() const {
  std::map<std::string, std::string> variables;
  for (const std::string& entry : GetEnvironmentEntries()) {
    // The agent's own variables (its keys among them) stay with the agent.
    if (entry.rfind("QUORVEX_", 0) == 0) continue;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      variables[entry] = std::string();
    } else {
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : environment_) variables[name] = value;
  if (!mark_.empty()) variables[RunningScripts::kMarkVariable] = mark_;
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

void ExecuteScriptJob::OnOutput(const ByteVector& chunk, uint64_t length, bool isError) {
  OutputData(chunk, length, isError);
  ByteVector& pending = isError ? pendingErr_ : pendingOut_;
  uint64_t& pendingCut = isError ? pendingErrCut_ : pendingOutCut_;
  const size_t size = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
  size_t lineStart = 0;
  for (size_t at = 0; at <= size; ++at) {
    const bool lineBreak = at < size && (chunk[at] == '\r' || chunk[at] == '\n');
    if (at < size && !lineBreak) continue;
    // The bytes from lineStart to at belong to the pending line, up to its cap.
    const size_t room = kMaxLineBytes - pending.size();
    const size_t take = std::min(at - lineStart, room);
    pending.insert(pending.end(), chunk.begin() + static_cast<std::ptrdiff_t>(lineStart),
                   chunk.begin() + static_cast<std::ptrdiff_t>(lineStart + take));
    pendingCut += at - lineStart - take;
    if (!lineBreak) break;
    if (!pending.empty()) ReportLine(pending, pendingCut, isError);
    pending.clear();
    pendingCut = 0;
    lineStart = at + 1;
  }
}

void ExecuteScriptJob::ReportLine(const ByteVector& line, uint64_t cutBytes, bool isError) {
  if (reportedLines_ >= kMaxReportedLines || reportedBytes_ + line.size() > kMaxReportedBytes) {
    ++cutLines_;
    cutBytes_ += line.size() + cutBytes;
    return;
  }
  ++reportedLines_;
  reportedBytes_ += line.size();
  if (cutBytes != 0) ++cutLines_;
  cutBytes_ += cutBytes;
  OutputLine(std::string(reinterpret_cast<const char*>(line.data()), line.size()), isError);
}

void ExecuteScriptJob::ReportCut() {
  if (cutLines_ == 0) return;
  std::string text;
  FormatString(text,
               "Script output cut: %Lu bytes of %Lu lines not reported (a run reports %Lu lines, "
               "%Lu bytes, %z bytes a line)",
               cutBytes_, cutLines_, kMaxReportedLines, kMaxReportedBytes,
               static_cast<uint64_t>(kMaxLineBytes));
  LogMessage(LogCategory::kFiles, "SCRIPT: %s: %s", name_.c_str(), text.c_str());
  OutputLine(text, false);
}

bool ExecuteScriptJob::Complete() {
  Finished(result_);
  if (const std::shared_ptr<ScriptLauncher> launcher = launcher_.lock()) launcher->OnJobDone(*this);
  return true;
}

std::string ExecuteScriptJob::GetDescription() const {
  const int64_t started = startTime_.load();
  if (started == -1) return std::string();
  return JobActivityInfo::FormatDescription(GetActivity(), name_,
                                            CachedWallClockSeconds() - started);
}

void ExecuteScriptJob::ControlCb::Abort(int64_t graceSeconds) {
  graceSeconds_.exchange(graceSeconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (abortPipeFd_ == -1) {
    LogDebug(LogCategory::kFiles, "SCRIPT: Unable to abort the script: abortPipeFd == -1");
    return;
  }
  SendLocked(kAbortByte);
}

void ExecuteScriptJob::ControlCb::LetGo() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopByte_.load() != 0) return;
  stopByte_.store(kLetGoByte);
  if (abortPipeFd_ != -1) SendLocked(kLetGoByte);
}

void ExecuteScriptJob::ControlCb::EndForStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An abort already given keeps its grace; a script let go runs on.
  if (stopByte_.load() != 0 || aborted_.load()) return;
  graceSeconds_.store(0);
  stopByte_.store(kAbortByte);
  if (abortPipeFd_ != -1) SendLocked(kAbortByte);
}

bool ExecuteScriptJob::ControlCb::WasLetGo() const {
  return stopByte_.load() == kLetGoByte;
}

void ExecuteScriptJob::ControlCb::SendLocked(char byte) {
  if (byte == kAbortByte) aborted_.store(true);
  WriteAllWithoutSigpipe(abortPipeFd_, &byte, 1);
}

void ExecuteScriptJob::ControlCb::Open(int abortDescriptor) {
  const int copy = DuplicateDescriptor(abortDescriptor);
  std::lock_guard<std::mutex> lock(mutex_);
  OsFile::Close(&abortPipeFd_);
  abortPipeFd_ = copy;
  if (const char stop = stopByte_.load(); stop != 0 && abortPipeFd_ != -1) SendLocked(stop);
}

void ExecuteScriptJob::ControlCb::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  OsFile::Close(&abortPipeFd_);
}

int32_t ExecuteScriptJob::ControlCb::GraceSeconds() const {
  const int64_t grace = graceSeconds_.load();
  // Milliseconds and back, every negative grace giving 0.
  const int64_t milliseconds = grace < 0 ? -1 : grace * 1000;
  return static_cast<int32_t>(milliseconds / 1000);
}
