#include "support/LoopbackUdpManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "net/DataPipe.h"
#include "net/UdpSocket.h"
#include "util/TimeBase.h"

LoopbackUdpManager::LoopbackUdpManager(const SettingsChange& change)
    : defaults_(std::make_shared<TransferSettings>(nullptr)) {
  // The manager reads the log switches of the older stacks' options.
  DebugOptions::Create();
  TransferSettings::RegisterDefaults(*defaults_);
  agent_ = std::make_shared<TransferSettings>(defaults_);
  if (change) change(*agent_);
  manager_ = std::make_unique<UDPSocketManager>("UDP4", agent_.get());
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

LoopbackUdpManager::~LoopbackUdpManager() {
  for (DataPipe* pipe : pipes_) pipe->DeletePipePtr();
  EXPECT_TRUE(Eventually([this] { return manager_->PipeCount() == 0; }));
  manager_->Shutdown();
}

bool LoopbackUdpManager::Eventually(const std::function<bool()>& done) {
  // Sleeps between checks: a waiter that only yields takes a core from the
  // manager's thread it waits for, which on a loaded machine starves it.
  const int64_t deadline = GetMonotonicNanoseconds() + 60000000000LL;
  while (!done()) {
    if (GetMonotonicNanoseconds() > deadline) return false;
    usleep(1000);
  }
  return true;
}
