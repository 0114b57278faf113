#include "gui/webui/desktop/BaseJSApi.h"

#include <functional>
#include <utility>

#include "api/ListenerList.h"
#include "core/ChangeSave.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "gui/webui/ApiLogMasking.h"
#include "gui/webui/desktop/BaseLongRunningJsApiTask.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/JsonObjectBuilder.h"
#include "util/Random.h"

namespace {

void InsertUnknownAction(BencodedDict& reply) {
  reply.InsertString("error", "Unknown action");
}

void InsertUnavailable(BencodedDict& reply) {
  reply.InsertString("error", "API is not available");
  reply.InsertInt("status", 500);
}

constexpr uint32_t kInsufficientStorage = 507;

// A change is refused while its files cannot be written, and saved before
// it is answered as done.
uint32_t CallKeptAction(ChangeSave::Keeps keeps, const std::function<uint32_t()>& call,
                        BencodedDict& reply) {
  if (keeps == ChangeSave::kKeepsNothing) return call();
  if (std::string notSaved = ChangeSave::SaveKept(keeps); !notSaved.empty()) {
    reply.InsertString("error", notSaved);
    return kInsufficientStorage;
  }
  const uint32_t status = call();
  if (status < 200 || status >= 300) return status;
  if (std::string notSaved = ChangeSave::SaveKept(keeps); !notSaved.empty()) {
    reply.InsertString("error", notSaved + "; the change is kept until it can be saved");
    return kInsufficientStorage;
  }
  return status;
}

}  // namespace

BaseJSApi::~BaseJSApi() = default;

std::vector<std::string> BaseJSApi::ActionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, action] : actions_) names.push_back(name);
  return names;
}

ChangeSave::Keeps BaseJSApi::ActionKeeps(const std::string& name) const {
  const auto found = actions_.find(name);
  return found != actions_.end() ? found->second.keeps : ChangeSave::kKeepsNothing;
}

void BaseJSApi::Register(const char* name,
                         uint32_t (BaseJSApi::*handler)(const BencodedDict&, BencodedDict&,
                                                        SyncApiActionSource),
                         ChangeSave::Keeps keeps) {
  Register<BaseJSApi>(name, handler, keeps);
}

void BaseJSApi::RegisterJson(const char* name,
                             uint32_t (BaseJSApi::*handler)(const BencodedDict&, JsonObjectBuilder&,
                                                            SyncApiActionSource)) {
  jsonActions_[name] = [this, handler](const BencodedDict& params, JsonObjectBuilder& reply,
                                       SyncApiActionSource source) {
    return (this->*handler)(params, reply, source);
  };
}

void BaseJSApi::Stop() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  shuttingDown_ = true;
}

bool BaseJSApi::IsShuttingDown() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return shuttingDown_;
}

bool BaseJSApi::RefuseWhenShuttingDown(BencodedDict& reply) const {
  if (!IsShuttingDown()) return false;
  reply.InsertString("error", "Sync is shutting down");
  return true;
}

bool BaseJSApi::RefuseWhenShuttingDown(JsonObjectBuilder& reply) const {
  if (!IsShuttingDown()) return false;
  reply.InsertString("error", "Sync is shutting down");
  return true;
}

uint32_t BaseJSApi::Refuse(BencodedDict& reply, const char* error) {
  reply.InsertString("error", error);
  return 500;
}

void BaseJSApi::SetProxy(std::shared_ptr<BaseJSApiProxy> proxy) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A proxy is installed only where none is, and removed only where one is.
  if ((proxy_ != nullptr) == (proxy != nullptr)) ASSERT_FAILED();
  proxy_ = std::move(proxy);
  if (proxy_ == nullptr || proxy_->GetMode() == 1) return;
  std::weak_ptr<BaseJSApi> weak = weak_from_this();
  proxy_->SetActionCallback([weak](const std::string& name, const BencodedDict& params,
                                   BencodedDict& reply, SyncApiActionSource source) -> uint32_t {
    if (CoreLock::IsHeld()) ASSERT_FAILED();
    if (std::shared_ptr<BaseJSApi> api = weak.lock(); api != nullptr) {
      return api->CallAction(name, params, reply, source);
    }
    InsertUnavailable(reply);
    return 500;
  });
  proxy_->SetCallsCallback([weak](const std::vector<std::shared_ptr<JSApiCallContext>>& calls) {
    if (CoreLock::IsHeld()) ASSERT_FAILED();
    if (std::shared_ptr<BaseJSApi> api = weak.lock(); api != nullptr) {
      api->ProcessCalls(calls);
      return;
    }
    for (const std::shared_ptr<JSApiCallContext>& call : calls) {
      InsertUnavailable(call->reply);
      call->BuildResponse();
    }
  });
}

uint32_t BaseJSApi::CallAction(const std::string& name, const BencodedDict& params,
                               BencodedDict& reply, SyncApiActionSource source) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (proxy_ != nullptr && proxy_->GetMode() == 1) {
      const uint32_t status = proxy_->CallAction(name, params, reply, source);
      reply.InsertInt64("status", status);
      return status;
    }
  }
  const auto found = actions_.find(name);
  if (found == actions_.end()) {
    InsertUnknownAction(reply);
    return 400;
  }
  const uint32_t status = CallKeptAction(
      found->second.keeps, [&] { return found->second.handler(params, reply, source); }, reply);
  reply.InsertInt64("status", status);
  return status;
}

bool BaseJSApi::CallActionAsJson(const std::string& name, const BencodedDict& params,
                                 std::string& json, uint32_t& status, SyncApiActionSource source) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (proxy_ != nullptr && proxy_->GetMode() == 1) return false;
  }
  const auto found = jsonActions_.find(name);
  // A change passes the save of CallAction.
  if (found == jsonActions_.end() || ActionKeeps(name) != ChangeSave::kKeepsNothing) return false;
  JsonObjectBuilder reply;
  status = found->second(params, reply, source);
  reply.InsertInt64("status", status);
  reply.AppendTo(json);
  return true;
}

void BaseJSApi::ProcessCalls(const std::vector<std::shared_ptr<JSApiCallContext>>& calls) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (proxy_ != nullptr && proxy_->GetMode() == 1) {
      proxy_->ProcessCalls(calls);
      return;
    }
  }
  // One call's handlers take the lock themselves; a batch shares one.
  const bool batch = calls.size() >= 2;
  if (batch) CoreLock::Lock();
  for (const std::shared_ptr<JSApiCallContext>& call : calls) {
    const auto found = actions_.find(call->action);
    if (found != actions_.end()) {
      const uint32_t status = CallKeptAction(
          found->second.keeps,
          [&] { return found->second.handler(call->params, call->reply, kSyncApiSourceQueued); },
          call->reply);
      call->reply.InsertInt64("status", status);
    } else {
      InsertUnknownAction(call->reply);
      call->reply.InsertInt64("status", 400);
    }
    call->BuildResponse();
  }
  if (batch) CoreLock::Unlock();
}

std::string BaseJSApi::RunLongRunningTask(std::unique_ptr<BaseLongRunningJsApiTask> task,
                                          bool onDiskIO) {
  const std::string taskId = task->GetTaskId();
  SyncManager* manager = SyncManager::Instance();
  if (onDiskIO) {
    std::shared_ptr<DiskIO> diskIO = manager != nullptr ? manager->GetDiskIO() : nullptr;
    if (diskIO == nullptr) {
      LogMessage(LogCategory::kLocalApi, "JSApi: Failed to get diskio to run task");
      return std::string();
    }
    task->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
    std::unique_ptr<Worker::Job> job = std::move(task);
    diskIO->AddJob(DiskIO::kServiceDriveId, job, true);
    return taskId;
  }
  std::shared_ptr<WorkerPool> workers = manager != nullptr ? manager->GetWorkers() : nullptr;
  if (workers == nullptr) {
    LogMessage(LogCategory::kLocalApi, "JSApi: Failed to get workers pool to run task");
    return std::string();
  }
  workers->AddJob(std::move(task));
  return taskId;
}

BaseJSApi::BaseLongRunningJsApiTask::BaseLongRunningJsApiTask() {
  uint8_t bytes[8];
  RandomBytes(bytes, sizeof(bytes));
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | bytes[i];
  taskId_ = std::to_string(id);
  BencEntity* value = reply_.InsertDict("value");
  value->InsertString("task_id", taskId_);
  result_ = value->InsertDict("result");
}

BaseJSApi::BaseLongRunningJsApiTask::~BaseLongRunningJsApiTask() = default;

bool BaseJSApi::BaseLongRunningJsApiTask::Complete() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->IsStopping()) {
    LogMessage(LogCategory::kLocalApi, "JSApi: Aborting task %s complition", taskId_.c_str());
    return true;
  }
  CompleteTask();
  SyncManager::FireCoreEvent(&SyncCoreListener::OnLongRunningTaskResult,
                             static_cast<const BencEntity&>(reply_));
  return true;
}

namespace {

// The most of one traced text: "getlog" answers with the log itself, which
// traced whole would grow the log by itself at every call. Cut after the
// masking, so that what is cut never hides a secret from it.
constexpr size_t kMaxTracedText = 4096;

// The log's registered values are masked before the cut: one that the cut
// split would leave a prefix the log's writer no longer recognises.
void CutForTrace(std::string& text) {
  if (LogSecrets::Instance().CutForLog(text, kMaxTracedText)) text += "...";
}

}  // namespace

void TraceApiCall(const std::string& name, std::string paramsJson, std::string replyJson) {
  if (name == "log") return;
  if (!IsLogEnabled(LogCategory::kNetwork)) return;
  if (name == "setlocalstorage") {
    LogDebug(LogCategory::kNetwork, "API: --> %s", name.c_str());
  } else {
    MaskSensitiveJson(paramsJson);
    CutForTrace(paramsJson);
    LogDebug(LogCategory::kNetwork, "API: --> %s(%s)", name.c_str(), paramsJson.c_str());
  }
  MaskSensitiveJson(replyJson);
  CutForTrace(replyJson);
  LogDebug(LogCategory::kNetwork, "API: <-- %s(%s)", name.c_str(), replyJson.c_str());
}
