#pragma once

#include <functional>
#include <memory>

#include "net/DataPipeMessageThread.h"
#include "net/http/HttpMessageThread.h"

class RunContext;

// The pipe configuration that binds HTTP client connections to an
// HttpMessageThread of their own: their deliveries, deletions and the
// owner's timers run there. Owns the thread: destroying the configuration
// stops and joins it, which its pool does only once no connection of it
// is left (Users() is 0).
//
// Threads: any thread, as the base.
class HttpMsgThreadConfig final : public DataPipeMessageThreadConfig {
 public:
  explicit HttpMsgThreadConfig(std::shared_ptr<RunContext> context);
  ~HttpMsgThreadConfig() override;

  bool PostFunction(std::function<void()>&& function) override;
  bool IsRunning() override;
  void AddTimer(std::shared_ptr<ThreadTimer> timer) override;
  bool IsOwnThread() override;

 private:
  std::unique_ptr<HttpMessageThread> thread_;
};
