#include "support/RelayTestClient.h"

#include "net/NetQuota.h"

RelayTestClient::RelayTestClient(const PeerID& self, DataPipeMessageThreadConfig& core)
    : Relay::Connections(nullptr, self, NetQuota::NoLinks(), core, [] { return int64_t{1000}; }) {}

bool RelayTestClient::OnIncomingSocket(Relay::Socket* socket) {
  auto* top = new TcpTestTop(socket->GetPool(), config_);
  top->BindWithNextNT(socket);
  top->StackInitialized();
  const std::lock_guard<std::mutex> hold(lock_);
  accepted_.push_back(top);
  return true;
}

std::vector<TcpTestTop*> RelayTestClient::Accepted() {
  const std::lock_guard<std::mutex> hold(lock_);
  return accepted_;
}

TcpTestTop* RelayTestClient::Open(const ConfigAddress& relay, const PeerID& remote,
                                  TRANSPORT transport) {
  DataPipe* socket = Connect(relay, transport, remote);
  if (socket == nullptr) return nullptr;
  auto* top = new TcpTestTop(socket->GetPool(), config_);
  top->BindWithNext(socket);
  top->StackInitialized();
  return top;
}
