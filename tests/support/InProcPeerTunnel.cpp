#include "support/InProcPeerTunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/RunContext.h"
#include "net/ConnectionFactory.h"
#include "net/DataPipeMessageThread.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/TunnelCheckConnection.h"
#include "support/WaitFor.h"
#include "transfer/BaseTransfer.h"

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

InProcMergeTunnel::InProcMergeTunnel(const PeerID& first, const PeerID& second)
    : InProcPeerTunnel(first, second) {
  threadConfig_ = &DataPipeMessageThreadConfig::Default();
}

bool InProcMergeTunnel::Connect(BaseTransfer& to, const PeerID& caller,
                                TunnelSocketFactory& factory) {
  // Connections that closed are done with.
  accepted_.erase(std::remove_if(accepted_.begin(), accepted_.end(),
                                 [](const std::shared_ptr<PeerMessageConnection>& connection) {
                                   return connection->GetCallback() == nullptr;
                                 }),
                  accepted_.end());
  called_ = &to;
  caller_ = caller;
  return BuildPair(factory);
}

void InProcMergeTunnel::CloseAccepted() {
  for (const auto& connection : accepted_) connection->Close();
  accepted_.clear();
}

bool InProcMergeTunnel::WaitPipesGone() {
  return WaitFor([&] { return pool_->PipeCount() == 0; });
}

void InProcMergeTunnel::AdoptFarEnd(InProcPipe* incoming) {
  InProcPeerTunnel::AdoptFarEnd(incoming);
  auto connection = std::make_shared<PeerMessageConnection>(called_->FindPeer(caller_), called_,
                                                            "incoming merge");
  connection->AttachIncoming(std::move(incomingSocket_));
  accepted_.push_back(connection);
}
