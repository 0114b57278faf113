#pragma once

#include <memory>

#include "net/PSKEncryptHandler.h"
#include "support/EncryptHandlerTestEnd.h"

// A test end of a TLS-PSK link; direct: the handler works in its direct
// form, as in a pipe.
class PskTestEnd : public EncryptHandlerTestEnd {
 public:
  PskTestEnd(std::unique_ptr<PSKEncryptHandler> handler, bool direct)
      : EncryptHandlerTestEnd(std::move(handler)) {
    if (direct) UseDirectForm();
  }
  PSKEncryptHandler& Handler() { return static_cast<PSKEncryptHandler&>(BaseHandler()); }
};
