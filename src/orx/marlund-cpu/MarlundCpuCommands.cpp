#include "orx/marlund-cpu/MarlundCpuCommands.h"

#include <stdexcept>

#include "util/BencodedDict.h"

namespace MarlundCpu {

bool CancelRequestsFunction::Execute(ActiveList& active) {
  const BencEntity* list = GetRequest().AsDict().Find("cancel");
  if (list == nullptr || !list->IsList()) {
    throw std::runtime_error("cancel function is incorrectly formatted");
  }
  for (const BencEntity& element : list->GetVectorUnchecked()) {
    if (!element.IsDict()) throw std::runtime_error("cancel function is incorrectly formatted");
    const RequestId id(element.AsDict());
    for (const std::shared_ptr<AbstractRequest>& request : active) {
      if (request->GetRequestId().GetText() != id.GetText()) continue;
      // Cancel may take the request out of the list: hold it meanwhile.
      const std::shared_ptr<AbstractRequest> held = request;
      held->Cancel(true);
      break;
    }
  }
  Complete(std::string("ok"));
  return true;
}

}  // namespace MarlundCpu
