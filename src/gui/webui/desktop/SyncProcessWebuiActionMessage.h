#pragma once

#include <memory>

#include "core/SyncThreadMessage.h"

class BaseJSApi;
class WebuiConnection;

// Carries one web UI action onto the core thread, where the connection runs
// it against the script interface. When it goes without having run (the
// queue dropped at shutdown), the connection answers 503 itself.
class SyncProcessWebuiActionMessage final : public SyncThreadMessage {
 public:
  SyncProcessWebuiActionMessage(std::shared_ptr<WebuiConnection> connection,
                                std::weak_ptr<BaseJSApi> api);
  ~SyncProcessWebuiActionMessage() override;

  void Run() override;

 private:
  std::shared_ptr<WebuiConnection> connection_;
  std::weak_ptr<BaseJSApi> api_;
  bool ran_ = false;
};
