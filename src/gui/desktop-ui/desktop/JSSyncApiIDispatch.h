#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BinarySemaphore.h"
#include "gui/SyncUIEventCallbackListener.h"
#include "gui/desktop-ui/desktop/ApiTraceFilter.h"
#include "gui/desktop-ui/desktop/IDispatchExBase.h"
#include "util/AlertableThread.h"
#include "util/posix/PosixThread.h"

class BaseJSApi;
class BencodedDict;
struct JSApiCallContext;

// The desktop host's side of one page: what the bridge asks of the page's
// window and script. Called from any thread (the page's, the core thread,
// the bridge's API thread), one call at a time.
class JSSyncApiIDispatchDelegate {
 public:
  virtual ~JSSyncApiIDispatchDelegate() = default;
  virtual void CloseWindow() = 0;
  // The page's start parameter.
  virtual std::string GetParameter() = 0;
  virtual void SetDebugTools(bool enabled) = 0;
  virtual bool GetDebugTools() = 0;
  // Calls the page's script function by name; true when the page took it.
  virtual bool CallFunction(const std::string& function, int32_t id, const std::string& value) = 0;
};

// The host object a desktop host gives to the web UI page in its browser
// view. The page's script runs script-interface actions through it, either
// synchronously ("callapi") or on the bridge's own API thread, whose replies
// reach the page through the script function named by "setcallback"; core
// events arrive as UI callbacks (a SyncUIEventCallbackListener) and are
// passed on, or held back until the page names its function. No part of the
// agent makes one: a desktop host makes one per page, and calls Detach when
// the page goes.
//
// Threads: the page's thread calls Invoke, Detach and the drag
// notifications; the core thread runs SetUpListener and delivers core
// events; the API thread runs Run. mutex_ (recursive) guards callQueue_,
// deferredCallbacks_, delegate_ and callbackFunction_, and every call of the
// delegate's CallFunction, so callbacks reach the page one at a time. Lock
// order: the core lock before mutex_; the API thread runs its batches
// without mutex_.
class JSSyncApiIDispatch final : public IDispatchExBase,
                                 public SyncUIEventCallbackListener,
                                 private AlertableThread {
 public:
  // The call id of asynchronous replies.
  static constexpr int32_t kAsyncReplyCallback = 55;
  static constexpr int32_t kDragEnterCallback = 0;
  static constexpr int32_t kDragLeaveCallback = 1;
  static constexpr int32_t kDropCallback = 2;

  // delegate may be null. The actions run on api, or, when it is null, on
  // the core manager's script interface; the bridge holds it weakly.
  explicit JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate,
                              const std::shared_ptr<BaseJSApi>& api = nullptr);

  HRESULT Invoke(DISPID id, const IID& iid, uint32_t locale, uint16_t flags, DISPPARAMS* params,
                 Variant* result, EXCEPINFO* exception, uint32_t* argError) override;
  HRESULT InvokeImpl(DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result) override;

  // A UI callback for the page; canDeferred keeps it until the page names its
  // callback function. True when delivered or kept.
  bool SendCallback(int32_t id, const std::string& value, bool canDeferred) override;

  void NotifyDragEnter(const std::vector<std::string>& folders,
                       const std::vector<std::string>& files);
  void NotifyDragLeave(const std::vector<std::string>& folders,
                       const std::vector<std::string>& files);
  void NotifyDrop(const std::vector<std::string>& folders, const std::vector<std::string>& files);

  // Core thread: registers with the core's listeners; the first bridge of the
  // process also replays the folders' standing path and database errors.
  void SetUpListener();
  // The page is going: the API thread is stopped and joined, then the
  // listener and the delegate are let go, so nothing reaches the page after.
  void Detach();

 private:
  struct DeferredCallback {
    int32_t id;
    std::string value;
  };

  ~JSSyncApiIDispatch() override;

  void Run() override;
  void Alert() override;

  HRESULT CallApi(DISPPARAMS* params, Variant* result);
  HRESULT SetCallback(DISPPARAMS* params);
  uint64_t QueueCall(const std::string& action, const BencodedDict& params);
  void RunAction(const std::string& action, const BencodedDict& params, BencodedDict& reply);
  void StopAsyncThread();
  void NotifyDrag(int32_t id, const std::vector<std::string>& folders,
                  const std::vector<std::string>& files);
  void Unregister();

  std::recursive_mutex mutex_;
  ApiTraceFilter traceFilter_;
  std::vector<DeferredCallback> deferredCallbacks_;
  JSSyncApiIDispatchDelegate* delegate_;
  std::string callbackFunction_;
  std::weak_ptr<BaseJSApi> jsApi_;
  std::deque<std::shared_ptr<JSApiCallContext>> callQueue_;
  std::unique_ptr<PosixThread> asyncThread_ = std::make_unique<PosixThread>();
  BinarySemaphore wakeup_;
};
