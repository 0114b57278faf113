#include "gui/webui/desktop/JSApiCallContext.h"

#include "logging/Log.h"

void JSApiCallContext::BuildResponse() {
  if (kind == kReplyOnly) return;
  if (kind != kJsonResponse) {
    ASSERT_FAILED();
    return;
  }
  if (!response.empty()) return;
  BencEntity wrapped(BENC_DICT);
  wrapped.InsertString("id", std::to_string(callId));
  wrapped.InsertCopy("response", reply);
  response = wrapped.ToJson();
}
