#include "support/InProcPeerTunnel.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/RunContext.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/TunnelCheckConnection.h"
#include "support/WaitFor.h"

InProcPeerTunnel::InProcPeerTunnel(const PeerID& local, const PeerID& remote)
    : local_(local), remote_(remote) {
  ConnectionFactory::SetNetworkStarted(true);
  pool_ = ConnectionFactory::GetInProcPool();
  TunnelCheckConnection::SetIncomingHandlerForTests(
      [this](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
        incoming_ = static_cast<InProcPipe*>(pipe);
      });
  pool_->Listen(local_);
  target_ = pool_->Listen(remote_).address;
}

InProcPeerTunnel::~InProcPeerTunnel() {
  incomingSocket_.reset();
  EXPECT_TRUE(Until([&] { return pool_->PipeCount() == 0; }));
  TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
}

bool InProcPeerTunnel::BuildPair(TunnelSocketFactory& factory) {
  DataPipe* top = factory(pool_, *threadConfig_);
  if (top == nullptr) return true;
  incoming_ = nullptr;
  InProcPipe* outgoing = pool_->Connect(std::make_shared<RunContext>(), local_, target_);
  if (outgoing == nullptr || incoming_ == nullptr) return false;
  top->BindWithNext(outgoing);
  top->StackInitialized();
  AdoptFarEnd(incoming_);
  return true;
}

void InProcPeerTunnel::AdoptFarEnd(InProcPipe* incoming) {
  auto* socket = new PeerMessageConnection::Socket(pool_, *threadConfig_);
  socket->BindWithNext(incoming);
  socket->StackInitialized();
  incomingSocket_ = PeerMessageConnection::WrapSocket(socket);
}

bool InProcPeerTunnel::Until(const std::function<bool()>& condition) {
  return WaitFor([&] {
    core_.RunAll();
    return condition();
  });
}

bool InProcTunnelTransfer::ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory,
                                                TunnelCommand command) {
  commands.push_back(command);
  return tunnelUp && tunnel_->BuildPair(factory);
}
