#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ChangeSave.h"
#include "gui/webui/desktop/BaseJSApiProxy.h"
#include "gui/webui/desktop/JSApiCallContext.h"

class BaseTransfer;
class BencodedDict;
class JsonObjectBuilder;

// The web UI's script interface: a table of named actions, each answering a
// bencoded parameter dictionary with a reply dictionary and a status (200
// done, 202 a long task started, 400 unknown action, 500 refused with
// "error"). The framework adds "status" to the reply after the handler.
//
// Owned by the core manager through a shared pointer from its construction
// to its destruction, whose first step is Stop; the web UI connection keeps
// a weak reference. The table is filled by the constructors and read without
// a lock afterwards. mutex_ guards the proxy and the shutting-down flag.
// Handlers run on the calling thread (the core thread for web UI actions)
// and take the core lock themselves where they touch core state.
class BaseJSApi : public std::enable_shared_from_this<BaseJSApi> {
 public:
  using Handler = std::function<uint32_t(const BencodedDict& params, BencodedDict& reply,
                                         SyncApiActionSource source)>;
  // An action that writes its reply as JSON text straight away.
  using JsonHandler = std::function<uint32_t(const BencodedDict& params, JsonObjectBuilder& reply,
                                             SyncApiActionSource source)>;
  class BaseLongRunningJsApiTask;

  BaseJSApi();
  virtual ~BaseJSApi();
  BaseJSApi(const BaseJSApi&) = delete;
  BaseJSApi& operator=(const BaseJSApi&) = delete;

  // From now on the handlers that check it answer "Sync is shutting down".
  virtual void Stop();
  virtual void SetProxy(std::shared_ptr<BaseJSApiProxy> proxy);
  // Runs the action named exactly name. An unknown name gets "error"
  // "Unknown action" and 400 without "status".
  virtual uint32_t CallAction(const std::string& name, const BencodedDict& params,
                              BencodedDict& reply, SyncApiActionSource source);
  // CallAction for an action with a JSON text form (the folder list, whose
  // dictionary would be built only to be written out): true, json the text
  // of the reply CallAction would give, "status" included, and status set;
  // false, nothing run, when the action has no such form, keeps a change (its
  // save is CallAction's) or a console proxy answers the calls.
  bool CallActionAsJson(const std::string& name, const BencodedDict& params, std::string& json,
                        uint32_t& status, SyncApiActionSource source);
  // Runs a batch of queued calls in order, under one core lock when the
  // batch holds two or more, and builds each call's response.
  virtual void ProcessCalls(const std::vector<std::shared_ptr<JSApiCallContext>>& calls);

  // Queues the task on the disk I/O pool (onDiskIO) or the worker pool; its
  // completion runs on the core thread. The task id, or empty when the pool
  // is gone (the task is dropped).
  std::string RunLongRunningTask(std::unique_ptr<BaseLongRunningJsApiTask> task, bool onDiskIO);

  bool IsShuttingDown() const;
  // The names of the actions, in byte order.
  std::vector<std::string> ActionNames() const;
  // The files the change of the action named name lives in, as it was
  // registered; nothing for a name not registered.
  ChangeSave::Keeps ActionKeeps(const std::string& name) const;

  // The time of "sleep": 200 with the milliseconds (the low 32 bits of the
  // number, at most 10 s), else the refusal's status with its error in reply.
  static uint32_t ReadSleepTime(const BencodedDict& params, BencodedDict& reply,
                                uint64_t& milliseconds);

  // The folder record of the folder lists; the caller holds the core lock.
  static void FillFolderInfo(BaseTransfer& folder, bool discovery, BencodedDict& record);
  static void FillFolderInfo(BaseTransfer& folder, bool discovery, JsonObjectBuilder& record);

 protected:
  // keeps names the files the action's change lives in: while they cannot
  // be written the action is refused before it runs, and they are saved
  // before it is answered as done.
  void Register(const char* name,
                uint32_t (BaseJSApi::*handler)(const BencodedDict&, BencodedDict&,
                                               SyncApiActionSource),
                ChangeSave::Keeps keeps);
  template <typename Derived>
  void Register(const char* name,
                uint32_t (Derived::*handler)(const BencodedDict&, BencodedDict&,
                                             SyncApiActionSource),
                ChangeSave::Keeps keeps) {
    Derived* self = static_cast<Derived*>(this);
    actions_[name] = {[self, handler](const BencodedDict& params, BencodedDict& reply,
                                      SyncApiActionSource source) {
                        return (self->*handler)(params, reply, source);
                      },
                      keeps};
    // A replaced action loses the text form of the one it replaces.
    jsonActions_.erase(name);
  }
  // The text form of the action registered last under name, which must give
  // the same reply.
  void RegisterJson(const char* name,
                    uint32_t (BaseJSApi::*handler)(const BencodedDict&, JsonObjectBuilder&,
                                                   SyncApiActionSource));
  // "Sync is shutting down" into reply when stopped; true then.
  bool RefuseWhenShuttingDown(BencodedDict& reply) const;
  bool RefuseWhenShuttingDown(JsonObjectBuilder& reply) const;
  static uint32_t Refuse(BencodedDict& reply, const char* error);
  // The page's debug flag ("setdebugmode").
  static bool IsDebugMode();
  // For the few actions that a variant guards with the interface's own lock.
  std::recursive_mutex& ApiMutex() const { return mutex_; }

  // The actions of every web UI.
  uint32_t ApiGetSystemInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiVersion(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetAppInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiPause(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetPause(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSyncFolders(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSyncFoldersJson(const BencodedDict&, JsonObjectBuilder&, SyncApiActionSource);
  uint32_t ApiGetStatuses(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiOsType(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiHistory(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiLocalStorage(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetLocalStorage(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiLog(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiDebugMode(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetDebugMode(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSleep(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetWebUiContext(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetDriveInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetFilesList(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetScheduler(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiShutdown(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiShutdownCancelled(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSyncJobs(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiOpenJobLocation(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiRecheckLockedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetPerformanceWarnings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  // The folder's warnings (BaseJSApiWarnings.cpp).
  uint32_t ApiGetWarnings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetWarningInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiIgnoreWarning(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetInvalidatedFilesWarningTree(const BencodedDict&, BencodedDict&,
                                             SyncApiActionSource);
  uint32_t ApiFixInvalidatedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiIgnoreInvalidatedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetCoreErrors(const BencodedDict&, BencodedDict&, SyncApiActionSource);

 private:
  mutable std::recursive_mutex mutex_;
  bool shuttingDown_ = false;
  std::shared_ptr<BaseJSApiProxy> proxy_;
  struct Action {
    Handler handler;
    ChangeSave::Keeps keeps;
  };
  std::map<std::string, Action> actions_;
  std::map<std::string, JsonHandler> jsonActions_;
};

// The trace of one web UI action in the debug log (the network category):
// its parameters and reply, masked first; nothing for "log", and never the
// parameters of "setlocalstorage".
void TraceApiCall(const std::string& name, std::string paramsJson, std::string replyJson);
