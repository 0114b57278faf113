/*
 * Sets up a real UDPSocketManager for a test case and takes it down in order. The constructor
 * layers settings over registered defaults, finds a port and waits until UDP is enabled; the
 * destructor releases the kept pipes, waits for the count to reach zero and then shuts down.
 * Waiting is by polling real time, unlike the simulated clock of the memory link.
 */
#pragma once

#include <sched.h>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "net/DataPipe.h"
#include "net/UDPSocketManager.h"
#include "net/UdpSocket.h"
#include "util/TimeBase.h"

// A manager listening on a free loopback port, with default settings.
class UtpWrapperManager {
 public:
  UtpWrapperManager() : defaults_(std::make_shared<TransferSettings>(nullptr)) {
    // The manager reads the log switches of the older stacks' options.
    DebugOptions::Create();
    TransferSettings::RegisterDefaults(*defaults_);
    agent_ = std::make_shared<TransferSettings>(defaults_);
    manager_ = std::make_unique<UDPSocketManager>("UDP4", agent_.get());
    // The probe binds port 0 to have the system pick a free port, and is destroyed before Listen
    // needs it. Another process can take the port in between, so a failed Listen leaves port_ at 0
    // and the loop tries another.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      uint16_t candidate = 0;
      {
        UdpSocket probe;
        if (!probe.Create(SockAddr(0x7F000001u, 0)) || probe.Bind(SockAddr(0x7F000001u, 0)) != 0) {
          continue;
        }
        candidate = probe.LocalAddress().GetPort();
      }
      if (manager_->Listen(SockAddr(0x7F000001u, candidate)) == 0) port_ = candidate;
    }
    EXPECT_NE(port_, 0);
    EXPECT_TRUE(Eventually([this] { return manager_->IsUdpEnabled(); }));
  }
  ~UtpWrapperManager() {
    for (DataPipe* pipe : pipes_) pipe->DeletePipePtr();
    EXPECT_TRUE(Eventually([this] { return manager_->PipeCount() == 0; }));
    manager_->Shutdown();
  }

  template <class F>
  static bool Eventually(F done) {
    const int64_t deadline = GetMonotonicNanoseconds() + 10000000000LL;
    while (!done()) {
      if (GetMonotonicNanoseconds() > deadline) return false;
      sched_yield();
    }
    return true;
  }

  UDPSocketManager& Get() { return *manager_; }
  SockAddr Address() const { return SockAddr(0x7F000001u, port_); }
  // Kept until the end of the case, then released.
  template <class T>
  T* Keep(T* pipe) {
    // Each entry gets one DeletePipePtr call, so keep a pipe only once.
    pipes_.push_back(pipe);
    return pipe;
  }
  void Run(std::function<void()> task) { manager_->WaitThreadTask(std::move(task)); }

 private:
  std::shared_ptr<TransferSettings> defaults_;
  std::shared_ptr<TransferSettings> agent_;
  // Declared after the settings so that it is destroyed before them, as it was given a raw pointer
  // to agent_.
  std::unique_ptr<UDPSocketManager> manager_;
  uint16_t port_ = 0;
  std::vector<DataPipe*> pipes_;
};
