#include "net/PortBinding.h"

#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "net/Network.h"
#include "util/Random.h"

namespace {

// Random first candidates lie in 10000..64999.
constexpr uint32_t kRandomPorts = 55000;

}  // namespace

uint16_t PortBinding::ChoosePort() {
  const int32_t configured = CoreSettings().bind_port.load();
  if (configured != 0) return static_cast<uint16_t>(configured);
  if (!CanAutoSelectPort()) return 0;
  const int32_t previous = CoreSettings().actual_bind_port.load();
  if (previous >= kFirstPort && previous <= kLastPort) return static_cast<uint16_t>(previous);
  uint32_t random = 0;
  RandomBytes(&random, sizeof(random));
  return static_cast<uint16_t>(kFirstPort + random % kRandomPorts);
}

bool PortBinding::TryBindAll(SockAddr& addr4, SockAddr& addr6, uint16_t port) {
  addr4.SetPort(port);
  addr6.SetPort(port);
  progress_ = false;
  if (!tcpBound_) {
    if (BindTcp(addr4, addr6)) {
      NoteBound(tcpBound_, tcpPort_, addr4.GetPort());
    } else if (!CanAutoSelectPort()) {
      if (OnPortBusy()) Realign(addr4, addr6);
      return AllBoundAtOnePort();
    }
  }
  if (!udp4Bound_) BindUdpTransport(GetUdp4Manager(), addr4, udp4Bound_, udp4Port_);
  if (!udp6Bound_) BindUdpTransport(GetUdp6Manager(), addr6, udp6Bound_, udp6Port_);
  if (progress_) Realign(addr4, addr6);
  return AllBoundAtOnePort();
}

bool PortBinding::BindFirstFree(SockAddr& addr4, SockAddr& addr6, uint16_t port) {
  uint32_t candidate = port;
  for (uint32_t tries = 0; tries < kMaxCandidates; ++tries, ++candidate) {
    if (candidate > kLastPort) candidate = kFirstPort;
    if (TryBindAll(addr4, addr6, static_cast<uint16_t>(candidate))) return true;
  }
  return false;
}

bool PortBinding::OnPortBusy() {
  tcpBound_ = udp4Bound_ = udp6Bound_ = true;
  tcpPort_ = udp4Port_ = udp6Port_ = 0;
  RequestQuit(-3, "Listening port is busy and auto select is not possible", false);
  return false;
}

bool PortBinding::CanAutoSelectPort() {
  return Net::GetRelayServer() == nullptr;
}

void PortBinding::BindUdpTransport(UDPSocketManager* manager, const SockAddr& address, bool& bound,
                                   uint16_t& port) {
  if (manager != nullptr && !BindUdp(manager, address)) {
    bound = false;
    return;
  }
  NoteBound(bound, port, address.GetPort());
}

void PortBinding::NoteBound(bool& bound, uint16_t& port, uint16_t at) {
  bound = true;
  port = at;
  lastBoundPort_ = at;
  lastBoundSet_ = true;
  progress_ = true;
}

void PortBinding::Realign(const SockAddr& addr4, const SockAddr& addr6) {
  if (tcpBound_ && tcpPort_ != lastBoundPort_) {
    if (BindTcp(addr4, addr6)) {
      NoteBound(tcpBound_, tcpPort_, addr4.GetPort());
    } else {
      tcpBound_ = false;
    }
  }
  if (udp4Bound_ && udp4Port_ != lastBoundPort_) {
    BindUdpTransport(GetUdp4Manager(), addr4, udp4Bound_, udp4Port_);
  }
  if (udp6Bound_ && udp6Port_ != lastBoundPort_) {
    BindUdpTransport(GetUdp6Manager(), addr6, udp6Bound_, udp6Port_);
  }
}

bool PortBinding::AllBoundAtOnePort() const {
  return tcpBound_ && udp4Bound_ && udp6Bound_ && tcpPort_ == udp4Port_ && tcpPort_ == udp6Port_;
}
