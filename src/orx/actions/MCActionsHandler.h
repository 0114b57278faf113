#pragma once

#include <memory>

#include "util/BencEntity.h"

class ManagedClient;
class BencodedDict;

// Runs the console's actions and answers them. No action is built yet: an
// action is logged as unexpected and answered with nothing, a cancel is
// answered "Not Found". Made by ManagedClient::Init; core thread.
class MCActionsHandler {
 public:
  explicit MCActionsHandler(std::weak_ptr<ManagedClient> client);

  void OnActionMessage(const BencodedDict& message);
  // The reply to send.
  BencEntity OnActionCancel(const BencodedDict& message);

 private:
  std::weak_ptr<ManagedClient> client_;
};
