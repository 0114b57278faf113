#pragma once

#include <cstdint>

#include "net/util/SockAddr.h"

class UDPSocketManager;

// The search for one peer port on which TCP and UDP over IPv4 and IPv6 are
// all bound. The listen step makes one per bind, takes the first candidate
// from ChoosePort and tries candidates in turn (BindFirstFree): a transport
// bound at an earlier candidate is moved to the current one, so that the
// three end on one port. When the port may not move (CanAutoSelectPort
// false), a busy TCP port ends the agent instead (OnPortBusy).
//
// The virtual operations are where binding touches the rest of the agent;
// tests override them. Holds no resource: binding happens in the managers.
// Runs on the thread of the listen step (the core thread).
class PortBinding {
 public:
  // Candidates above this wrap to kFirstPort; at most kMaxCandidates are
  // tried.
  static constexpr uint16_t kFirstPort = 10000;
  static constexpr uint16_t kLastPort = 65000;
  static constexpr uint32_t kMaxCandidates = 55000;

  explicit PortBinding(void* listenContext = nullptr) : listenContext_(listenContext) {}
  virtual ~PortBinding() = default;
  PortBinding(const PortBinding&) = delete;
  PortBinding& operator=(const PortBinding&) = delete;

  // The configured port (bind_port); else 0 when the port may not move;
  // else the previous run's port (actual_bind_port) in 10000..65000; else a
  // random port in 10000..64999.
  uint16_t ChoosePort();
  // Binds what is not bound yet at port (the addresses' ports are set to
  // it); true when TCP, UDP4 and UDP6 are all bound at one port.
  bool TryBindAll(SockAddr& addr4, SockAddr& addr6, uint16_t port);
  // TryBindAll at port, then at the next ports (wrapping from 65000 to
  // 10000) until it answers true, at most kMaxCandidates times.
  bool BindFirstFree(SockAddr& addr4, SockAddr& addr6, uint16_t port);
  // The port of the last successful bind of any transport; 0 when none.
  uint16_t GetBoundPort() const { return lastBoundSet_ ? lastBoundPort_ : 0; }

  bool IsTcpBound() const { return tcpBound_; }
  uint16_t GetTcpPort() const { return tcpPort_; }
  bool IsUdp4Bound() const { return udp4Bound_; }
  uint16_t GetUdp4Port() const { return udp4Port_; }
  bool IsUdp6Bound() const { return udp6Bound_; }
  uint16_t GetUdp6Port() const { return udp6Port_; }

 protected:
  // The port is busy and may not change: everything counts as bound at
  // port 0 and the agent is asked to quit with -3. Answers false.
  virtual bool OnPortBusy();
  // True unless the built-in relay server exists: it pins the port.
  virtual bool CanAutoSelectPort();
  // The UDP managers; null when absent (an absent manager counts as bound).
  virtual UDPSocketManager* GetUdp4Manager() { return nullptr; }
  virtual UDPSocketManager* GetUdp6Manager() { return nullptr; }
  // (Re)creates the TCP listeners at the addresses' port.
  virtual bool BindTcp(const SockAddr& addr4, const SockAddr& addr6) = 0;
  // Recreates a UDP manager's sockets bound to address.
  virtual bool BindUdp(UDPSocketManager* manager, const SockAddr& address) = 0;

  void* GetListenContext() const { return listenContext_; }

 private:
  // Binds one UDP transport (no manager counts as bound); a failed bind
  // leaves it unbound.
  void BindUdpTransport(UDPSocketManager* manager, const SockAddr& address, bool& bound,
                        uint16_t& port);
  // Records a successful bind: the transport, the last bound port and the
  // progress of this call.
  void NoteBound(bool& bound, uint16_t& port, uint16_t at);
  // Moves every transport bound at another port than the last bound one to
  // the addresses' port, or marks it unbound.
  void Realign(const SockAddr& addr4, const SockAddr& addr6);
  bool AllBoundAtOnePort() const;

  uint16_t tcpPort_ = 0;
  bool tcpBound_ = false;
  uint16_t udp4Port_ = 0;
  bool udp4Bound_ = false;
  uint16_t udp6Port_ = 0;
  bool udp6Bound_ = false;
  uint16_t lastBoundPort_ = 0;
  bool lastBoundSet_ = false;
  bool progress_ = false;
  void* const listenContext_;
};
