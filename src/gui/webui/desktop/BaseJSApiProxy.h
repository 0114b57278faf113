#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/webui/desktop/JSApiCallContext.h"

class BencodedDict;

// Where a script-interface call came from.
enum SyncApiActionSource : int32_t {
  kSyncApiSourceWebui = 0,   // an action of the web UI connection
  kSyncApiSourceQueued = 1,  // a queued call processed in a batch
};

// Another component that takes the script interface over: with mode 1 it
// answers every call itself; with any other mode it is handed two callbacks
// into the interface. Nothing in the agent implements it; this is the
// contract BaseJSApi keeps towards one.
class BaseJSApiProxy {
 public:
  using ActionCallback =
      std::function<uint32_t(const std::string& action, const BencodedDict& params,
                             BencodedDict& reply, SyncApiActionSource source)>;
  using CallsCallback =
      std::function<void(const std::vector<std::shared_ptr<JSApiCallContext>>& calls)>;

  virtual ~BaseJSApiProxy() = default;
  virtual int GetMode() = 0;
  virtual uint32_t CallAction(const std::string& action, const BencodedDict& params,
                              BencodedDict& reply, SyncApiActionSource source) = 0;
  virtual void ProcessCalls(const std::vector<std::shared_ptr<JSApiCallContext>>& calls) = 0;
  virtual void SetActionCallback(ActionCallback callback) = 0;
  virtual void SetCallsCallback(CallsCallback callback) = 0;
};
