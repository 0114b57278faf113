#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net/UDPSocketManager.h"
#include "net/util/SockAddr.h"

class DataPipe;
class TransferSettings;

// A UDP manager listening on a free loopback port with the default
// settings (or with the changes given before the first Listen), for tests
// of the uTP stacks over real sockets. Pipes kept are released at the end,
// before the manager shuts down. Test thread.
class LoopbackUdpManager {
 public:
  using SettingsChange = std::function<void(TransferSettings&)>;
  explicit LoopbackUdpManager(const SettingsChange& change = nullptr);
  ~LoopbackUdpManager();
  LoopbackUdpManager(const LoopbackUdpManager&) = delete;
  LoopbackUdpManager& operator=(const LoopbackUdpManager&) = delete;

  // Whether done held within 10 s (checked without sleeping).
  static bool Eventually(const std::function<bool()>& done);

  UDPSocketManager& Get() { return *manager_; }
  TransferSettings& Settings() { return *agent_; }
  SockAddr Address() const { return SockAddr(0x7F000001u, port_); }
  // Kept until the end of the case, then released.
  template <class T>
  T* Keep(T* pipe) {
    pipes_.push_back(pipe);
    return pipe;
  }
  void Run(std::function<void()> task) { manager_->WaitThreadTask(std::move(task)); }

 private:
  std::shared_ptr<TransferSettings> defaults_;
  std::shared_ptr<TransferSettings> agent_;
  std::unique_ptr<UDPSocketManager> manager_;
  uint16_t port_ = 0;
  std::vector<DataPipe*> pipes_;
};
