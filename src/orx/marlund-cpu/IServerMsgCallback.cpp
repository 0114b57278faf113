#include "orx/marlund-cpu/IServerMsgCallback.h"

#include "logging/Log.h"

namespace MarlundCpu {

namespace {

class UnbuiltDispatcher final : public IRequestDispatcher {
 public:
  void OnServerMessage(BencodedDict&) override {
    LogDebug(LogCategory::kCommandProcessor,
             "MarlundCPU: error processing command: the command processor is not available");
  }
};

}  // namespace

IRequestDispatcher& GetDispatcher() {
  static auto* dispatcher = new UnbuiltDispatcher();
  return *dispatcher;
}

}  // namespace MarlundCpu
