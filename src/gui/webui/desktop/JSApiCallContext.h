#pragma once

#include <cstdint>
#include <string>

#include "util/BencEntity.h"

// One queued script-interface call: what to run and what it answered. Made
// by its caller, held by shared pointer, filled by BaseJSApi::ProcessCalls on
// the thread that processes the batch.
struct JSApiCallContext {
  // Kind 0: the caller reads reply itself. Kind 1: a JSON response text is
  // built from it.
  static constexpr int32_t kReplyOnly = 0;
  static constexpr int32_t kJsonResponse = 1;

  uint64_t callId = 0;
  std::string action;
  BencEntity params{BENC_DICT};
  int32_t kind = kReplyOnly;
  BencEntity reply{BENC_DICT};
  std::string response;

  // Kind 1: {"id": call id as decimal text, "response": reply} as JSON, built
  // once; a response already built stays.
  void BuildResponse();
};
