#include "core/ExecuteScriptJob.h"

#include <fcntl.h>

#include <cerrno>
#include <map>

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/ScriptLauncher.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "fs/util/TempFileName.h"
#include "logging/Log.h"
#include "util/Random.h"
#include "util/posix/DescriptorCopy.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/PrivateFifo.h"
#include "util/FormatArgs.h"
#include "util/posix/RunProcess.h"

namespace {

constexpr const char* kScriptFilePrefix = "com.quorvex.MarlundAgent";
constexpr size_t kTempPathSize = 1024;

}  // namespace

ExecuteScriptJob::ExecuteScriptJob(std::string script, std::string name)
    : name_(std::move(name)) {
  params_.script = std::move(script);
}

ExecuteScriptJob::ExecuteScriptJob(ScriptParams params, std::string workingDir,
                                   bool buildWorkingDir, std::string name,
                                   Environment environment)
    : params_(std::move(params)),
      workingDir_(std::move(workingDir)),
      name_(std::move(name)),
      environment_(std::move(environment)),
      buildWorkingDir_(buildWorkingDir) {}

ExecuteScriptJob::~ExecuteScriptJob() { control_.Close(); }

bool ExecuteScriptJob::Execute() {
  const std::string path = CreateScriptFile();
  if (!path.empty()) {
    result_ = 0;
    bool ready = true;
    if (buildWorkingDir_ && !workingDir_.empty() &&
        !CreateDirectories((workingDir_ + "/").c_str())) {
      const int error = errno;
      LogMessage(LogCategory::kFiles, "SCRIPT: Unable to build script working dir \"%s\", error = %d",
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
  return true;
}

std::string ExecuteScriptJob::CreateScriptFile() {
  char folder[kTempPathSize];
  if (GetTempPath(sizeof(folder), folder) == 0) {
    LogDebug(LogCategory::kFiles,
             "SCRIPT: Unable to create script file, GetTempPath failed, err = %d", errno);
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
  const mode_t mode = params_.shell.empty() ? 0700 : 0666;
  int descriptor =
      OsFile::OpenRaw(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (descriptor == -1) {
    LogDebug(LogCategory::kFiles, "SCRIPT: Unable to create script file %s, err = %d",
             path.c_str(), errno);
    return std::string();
  }
  const int error = WriteAll(descriptor, params_.script.data(), params_.script.size());
  OsFile::Close(&descriptor);
  if (error != 0) {
    LogDebug(LogCategory::kFiles, "SCRIPT: Unable to create script file %s, err = %d",
             path.c_str(), error);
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
    run.arguments = {"/bin/sh", "-c", params_.shell + " " + scriptPath};
  } else {
    run.arguments = {scriptPath};
  }
  run.environment = BuildEnvironment();
  run.workingFolder = workingDir_;
  run.timeout = 0;
  run.onData = [this](ByteVector chunk, bool isError) {
    const uint64_t length = chunk.size();
    OnOutput(chunk, length, isError);
  };
  run.onStarted = [this](int, int abortDescriptor) {
    control_.Open(abortDescriptor);
    ControlReady(&control_);
  };
  run.abortDelay = [this] { return control_.GraceSeconds(); };
  // A script may run for hours: it does not count as a stuck job.
  SetBusy(false);
  const ProcessRunResult result = RunProcess(run);
  SetBusy(true);
  control_.Close();
  const char lineFeedByte = '\n';
  const ByteVector lineFeed(&lineFeedByte, 1);
  OnOutput(lineFeed, 1, true);
  OnOutput(lineFeed, 1, false);
  return result.code;
}

std::vector<std::string> ExecuteScriptJob::BuildEnvironment() const {
  std::map<std::string, std::string> variables;
  for (const std::string& entry : GetEnvironmentEntries()) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      variables[entry] = std::string();
    } else {
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : environment_) variables[name] = value;
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

void ExecuteScriptJob::OnOutput(const ByteVector& chunk, uint64_t length, bool isError) {
  OutputData(chunk, length, isError);
  ByteVector& pending = isError ? pendingErr_ : pendingOut_;
  size_t lineStart = 0;
  const size_t scanFrom = pending.size();
  pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length));
  for (size_t at = scanFrom; at < pending.size(); ++at) {
    if (pending[at] != '\r' && pending[at] != '\n') continue;
    if (at > lineStart) {
      OutputLine(std::string(reinterpret_cast<const char*>(pending.data()) + lineStart,
                             at - lineStart),
                 isError);
    }
    lineStart = at + 1;
  }
  if (lineStart > 0) {
    ByteVector rest(pending.data() + lineStart, pending.size() - lineStart);
    pending.swap(rest);
  }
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
  const char byte = '1';
  WriteAllWithoutSigpipe(abortPipeFd_, &byte, 1);
}

void ExecuteScriptJob::ControlCb::Open(int abortDescriptor) {
  const int copy = DuplicateDescriptor(abortDescriptor);
  std::lock_guard<std::mutex> lock(mutex_);
  OsFile::Close(&abortPipeFd_);
  abortPipeFd_ = copy;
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
