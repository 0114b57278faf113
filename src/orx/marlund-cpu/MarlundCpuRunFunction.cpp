#include "orx/marlund-cpu/MarlundCpuRunFunction.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/util/NormalizePath.h"
#include "orx/ManagedClient.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/PathMacros.h"

namespace MarlundCpu {

namespace {

// What every running function holds of its script's output.
std::atomic<uint64_t> gHeldOutput{0};

// Takes up to wanted bytes of the agent's room for output; what it took.
uint64_t TakeAgentRoom(uint64_t wanted) {
  uint64_t held = gHeldOutput.load();
  uint64_t taken = 0;
  do {
    const uint64_t room =
        RunFunction::kMaxAgentOutput - std::min(RunFunction::kMaxAgentOutput, held);
    taken = std::min(wanted, room);
  } while (!gHeldOutput.compare_exchange_weak(held, held + taken));
  return taken;
}

constexpr const char* kMalformedRunFunction = "runfunction is incorrectly formatted";

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The language names the script file's extension: letters and digits only.
bool IsLanguage(const std::string& lang) {
  if (lang.empty() || lang.size() > 16) return false;
  for (const char c : lang) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

bool IsVariableName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!IsAsciiAlnum(c) && c != '_') return false;
  }
  return true;
}

std::string TextOf(const BencodedDict& dict, const char* key) {
  const BencEntity* value = dict.Find(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

// The whole output, NUL bytes included: the reply escapes them.
std::string OutputText(const ByteVector& bytes) {
  if (bytes.empty()) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Why a script may not run in dir, or "": a path the file calls would read
// otherwise than given, or, while the console's access is restricted, one
// outside the folders storage folder, where the console's scripts run.
std::string WorkingDirProblem(const std::string& dir) {
  if (const char* problem = ManagedClient::LocalPathProblem(dir);
      problem != nullptr && !dir.empty()) {
    return problem;
  }
  const SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<RunContext> context =
      manager != nullptr ? manager->GetRunContext() : nullptr;
  if (context != nullptr && context->settings != nullptr &&
      context->settings->GetBool(TransferSettings::kMcRestrictedAccess) &&
      !ManagedClient::IsPathAllowed(dir)) {
    return "Location is not allowed: " + dir;
  }
  return std::string();
}

}  // namespace

RunFunction::RunFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback)
    : AbstractRequest(message, std::move(callback)),
      connector_(std::make_shared<SignalConnector>(this)) {}

RunFunction::~RunFunction() {
  connector_->Disconnect();
  ReleaseOutput();
}

void RunFunction::ReleaseOutput() {
  gHeldOutput.fetch_sub(heldBytes_);
  heldBytes_ = 0;
  output_ = ByteVector();
  errorOutput_ = ByteVector();
}

bool RunFunction::Execute(ActiveList&) {
  const BencodedDict& request = GetRequest().AsDict();
  const std::string lang = TextOf(request, "lang");
  const std::string name = TextOf(request, "name");
  const std::string text = TextOf(request, "text");
  const BencEntity* args = request.Find("args");
  if (lang.empty() || name.empty() || text.empty() || args == nullptr || !args->IsList()) {
    throw std::runtime_error(kMalformedRunFunction);
  }
  // The language becomes the script file's extension.
  if (!IsLanguage(lang)) throw std::runtime_error(kMalformedRunFunction);
  const std::string shell = TextOf(request, "shell");
  const std::string cwd = TextOf(request, "cwd");
  if (shell.empty()) {
    std::string refusal;
    FormatString(refusal, "This agent does not support scripts in %s, shell=%s", lang.c_str(),
                 shell.c_str());
    CompleteWithError(refusal);
    return false;
  }
  ExecuteScriptJob::Environment environment;
  int position = 0;
  for (const BencEntity& element : args->GetVectorUnchecked()) {
    ++position;
    if (!element.IsDict() || element.AsDict().Find("value") == nullptr) {
      throw std::runtime_error(kMalformedRunFunction);
    }
    std::string variable = TextOf(element.AsDict(), "name");
    if (variable.empty()) variable = "_" + std::to_string(position);
    if (!IsVariableName(variable)) throw std::runtime_error(kMalformedRunFunction);
    const BencEntity* value = element.AsDict().Find("value");
    std::string text = value->IsString() ? value->GetString() : value->ToJson();
    if (const BencEntity* transforms = element.AsDict().Find("transforms");
        transforms != nullptr && transforms->IsList()) {
      for (const BencEntity& transform : transforms->GetVectorUnchecked()) {
        const std::string kind = transform.IsString() ? transform.GetString() : std::string();
        if (kind == "expandVars") {
          text = ReplacePathMacros(text, {});
        } else if (kind == "normalizePath") {
          text = NormalizePath(text);
        } else {
          throw std::runtime_error("Unsupported transformation function: " + kind);
        }
      }
    }
    environment.emplace_back(std::move(variable), std::move(text));
  }
  for (const auto& [macro, value] : PathMacros::Build({})) {
    if (macro.size() < 3 || macro.front() != '%' || macro.back() != '%') continue;
    environment.emplace_back(macro.substr(1, macro.size() - 2), value);
  }
  const std::string workingDir = ReplacePathMacros(cwd.empty() ? GetFoldersStoragePath() : cwd, {});
  if (const std::string refusal = WorkingDirProblem(workingDir); !refusal.empty()) {
    CompleteWithError(refusal);
    return false;
  }
  auto job = std::make_unique<ExecuteScriptJob>(ScriptParams{text, shell, lang}, workingDir, false,
                                                name, std::move(environment));
  ConnectScriptSignals(*job);
  std::shared_ptr<ITaskCallback> task = GetCallback().lock();
  if (!task || !task->LaunchScript(job) || job) {
    // Nothing will ever answer otherwise.
    job.reset();
    CompleteWithError("Failed to launch script");
    return false;
  }
  return true;
}

void RunFunction::ConnectScriptSignals(ExecuteScriptJob& job) {
  const std::shared_ptr<SignalConnector> connector = connector_;
  job.Finished.connect([connector](int32_t result) {
    connector->With(
        [result](ScriptSignalListener& listener) { listener.OnScriptFinished(result); });
  });
  job.OutputData.connect([connector](const ByteVector& chunk, uint64_t length, bool isError) {
    connector->With(
        [&](ScriptSignalListener& listener) { listener.OnScriptOutput(chunk, length, isError); });
  });
  job.ControlReady.connect([connector](IScriptControl* control) {
    connector->With(
        [control](ScriptSignalListener& listener) { listener.OnScriptControl(control); });
  });
}

void RunFunction::OnScriptOutput(const ByteVector& chunk, uint64_t length, bool isError) {
  ByteVector& buffer = isError ? errorOutput_ : output_;
  const size_t size = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
  const size_t ownRoom = std::min(size, kMaxOutput - std::min(kMaxOutput, buffer.size()));
  const auto take = static_cast<size_t>(TakeAgentRoom(ownRoom));
  heldBytes_ += take;
  agentDroppedBytes_ += ownRoom - take;
  droppedBytes_ += size - take;
  buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
}

void RunFunction::OnScriptControl(IScriptControl* control) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  control_ = control;
  if (cancelled_.load() && control_ != nullptr) control_->Abort(0);
}

void RunFunction::Cancel(bool) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  cancelled_.store(true);
  if (control_ != nullptr) control_->Abort(0);
}

void RunFunction::OnScriptFinished(int32_t result) {
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    control_ = nullptr;
  }
  if (cancelled_.load()) {
    // No reply; the request leaves its job's list now that nothing runs.
    if (std::shared_ptr<ITaskCallback> task = GetCallback().lock()) {
      task->RemoveRequest(shared_from_this());
    }
    return;
  }
  if (droppedBytes_ != 0) {
    std::string text;
    FormatString(text, "Script output too large: %Lu bytes past the limit of %z were dropped",
                 droppedBytes_, static_cast<uint64_t>(kMaxOutput));
    if (agentDroppedBytes_ != 0) {
      std::string agent;
      FormatString(agent,
                   " (%Lu of them past the %Lu bytes the agent holds of all running functions' "
                   "output)",
                   agentDroppedBytes_, kMaxAgentOutput);
      text += agent;
    }
    CompleteWithError(text);
  } else if (errorOutput_.size() > 1) {
    CompleteWithError(OutputText(errorOutput_));
  } else if (result == 0) {
    CompleteWithOutput(output_);
  } else {
    CompleteWithError("Failed to execute script, err=" + std::to_string(result) + "\n" +
                      OutputText(output_));
  }
}

}  // namespace MarlundCpu
