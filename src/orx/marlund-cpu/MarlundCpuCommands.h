#pragma once

#include <memory>

#include "orx/marlund-cpu/MarlundCpuRequest.h"

namespace MarlundCpu {

// "cancel": cancels the job's active requests whose ids the "cancel" list
// names, then answers "ok".
class CancelRequestsFunction final : public AbstractRequest {
 public:
  using AbstractRequest::AbstractRequest;
  bool Execute(ActiveList& active) override;
  // A cancel request has nothing to stop.
  void Cancel(bool) override {}
};

}  // namespace MarlundCpu
