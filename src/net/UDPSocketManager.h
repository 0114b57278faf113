#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/Transport.h"
#include "net/UDPSocketManagerForeignQueue.h"
#include "net/UDPSocketManagerSettings.h"
#include "net/UdpSocket.h"
#include "net/util/SockAddr.h"
#include "util/QuotaBucket.h"

class DataPipe;
class TransferSettings;
class UdpSocketIo;
struct UtpContext;
struct struct_utp2_context;

namespace Memory {
class MemoryLimit;
}

namespace Quota {
class Entry;
}

namespace Utp3 {
struct SockAddr;
class Context;
class ISocketEventHandler;
class Socket;
}  // namespace Utp3

// The connection pool of one address family's UDP sockets ("UDP4", "UDP6"):
// it binds one socket per uTP3 worker to the peer port with port reuse (and,
// with multiport, one on each extra port), holds the contexts of the three
// uTP stacks that share them, and runs its network thread ("udp4", "udp6")
// around the events loop: the manager's pipes, the datagrams of the older
// stacks that uTP3's receive thread hands back, and the three stacks'
// timers. Until it listens, and for good on a family without UDP, it runs the
// plain service loop and every uTP pipe made on it fails at its start.
//
// Threads: construction, Listen (the network thread stopped), Stop, Shutdown
// and destruction on the owner's thread (the core thread or the network
// start-up); StopListening and IsEmpty post to the network thread and wait;
// the older stacks, the uTP3 service pass and every wrapper on the network
// thread; the socket operations (UdpSocketIo) on the uTP3 worker threads.
class alignas(64) UDPSocketManager : public ConnectionPool {
 public:
  class Utp3CtxEventHandler;
  // The shared pointers that hand an object to uTP3 without ownership.
  struct NoDelete {
    template <class T>
    void operator()(T*) const {}
  };

  // name: "UDP4" or "UDP6". settings: the caller's, alive longer than the
  // manager; null: the core manager's node at each reading of the settings
  // (construction and Listen), the defaults before it exists.
  explicit UDPSocketManager(const char* name, TransferSettings* settings = nullptr);
  ~UDPSocketManager() override;

  // Rebinds to address (its port included): 0 when bound, and also when the
  // family has no UDP at all (the manager stays in its service loop); -1
  // when the port is taken.
  int Listen(const SockAddr& address);
  // The payload size, the uTP3 context and its handler, then the events
  // loop. Called by Listen.
  void StartThreads();
  // No new incoming connection on any stack; existing ones go on.
  void StopListening();

  bool Stop() override;
  void Shutdown() override;
  void OnTick(int64_t second) override;
  bool IsEmpty() override;

  // The local port of the first socket; -1 without one.
  int GetLocalPort() const;
  bool IsUdpEnabled() const { return udpEnabled_.load(); }
  const std::vector<std::unique_ptr<WrappedUdpSocket>>& Sockets() const { return sockets_; }
  const std::vector<std::unique_ptr<WrappedUdpSocket>>& ExtraSockets() const {
    return extraSockets_;
  }
  const std::vector<uint16_t>& Ports() const { return ports_; }
  const UdpManagerSettings& CurrentSettings() const { return settings_; }

  // One datagram of the older stacks on the first socket (UdpSendWithAllowance).
  ssize_t SendTo(const SockAddr& destination, const void* data, uint32_t length, int flags,
                 Quota::Entry* upload);
  // The socket end of an outgoing uTP connection (transport uTP, uTP2 or
  // uTP3) on this manager, unstarted, owned by the caller; while UDP is off
  // one that fails with SE_NET_PROTOCOL_DISABLED at its start.
  DataPipe* CreateSocketPipe(TRANSPORT transport, const SockAddr& remote, const Quota::Links& links,
                             bool serviceConnection);

  // uTP3 for the wrappers (network thread).
  std::shared_ptr<Utp3::Socket> Utp3Connect(const SockAddr& remote,
                                            std::shared_ptr<Utp3::ISocketEventHandler> handler);
  // Closes the socket; it stays in the context until the close is over.
  void Utp3Close(const std::shared_ptr<Utp3::Socket>& socket);
  // uTP3 sockets closed but not yet disconnected (network thread).
  size_t Utp3ClosingCount() const { return utp3Closing_.size(); }
  Utp3::Context* GetUtp3Context() const { return utp3Context_.get(); }

  UtpContext* GetUtpContext() const { return utpContext_; }
  struct_utp2_context* GetUtp2Context() const { return utp2Context_; }
  const std::atomic<uint32_t>& PacketSize() const { return packetSize_; }
  TransferSettings& Settings() const { return *settings_ptr_; }
  // The payload size of the older stacks for an address of the family
  // (UTP2's MTU callbacks).
  uint32_t PayloadSizeFor(const SockAddr& address) const;

  // The largest UDP payload for an address: 1232 for IPv6, 1438 otherwise.
  static uint32_t MaxUdpPayload(const SockAddr& address);
  // IP and UDP headers for an address: 76 for IPv6, 28 otherwise.
  static uint32_t UdpOverhead(const SockAddr& address);

  // One pass of the events loop without its wait: the delay before the
  // next in microseconds. For tests that drive an unstarted manager.
  int64_t RunUdpPass();
  // The older stacks take the visible foreign datagrams.
  void DrainForeignQueue();
  UdpForeignQueue& ForeignQueue() { return foreignQueue_; }

 private:
  class Utp3Run;

  void ReadSettings();
  void ApplyUtp2Options();
  void InstallAcceptCallbacks(bool accept);
  // A bound socket, or null (logged by the socket).
  std::unique_ptr<WrappedUdpSocket> BindSocket(const SockAddr& address, bool sharePort);
  void BindExtraPorts(const SockAddr& address);
  void StartServiceMode();
  void RunServiceLoop();
  void RunEventsLoop(bool utp3Listen);
  void NoteLivePipesAtStop();
  void DropListenSocket();
  void AcceptUtp3(const Utp3::SockAddr& sender, std::shared_ptr<Utp3::Socket> socket);
  // The closed sockets that reached "disconnected" (all: every one) leave the
  // context.
  void RemoveClosedUtp3Sockets(bool all);

  TransferSettings* const givenSettings_;
  std::shared_ptr<TransferSettings> agentSettings_;
  TransferSettings* settings_ptr_;
  std::vector<std::unique_ptr<WrappedUdpSocket>> sockets_;
  std::vector<uint16_t> ports_;
  std::vector<std::unique_ptr<WrappedUdpSocket>> extraSockets_;
  UdpForeignQueue foreignQueue_;
  // Read by the older stacks through their pointer and by uTP3's sockets.
  std::atomic<uint32_t> packetSize_{1472};
  std::atomic<bool> udpEnabled_{false};
  UdpManagerSettings settings_;
  UtpContext* utpContext_ = nullptr;
  struct_utp2_context* utp2Context_ = nullptr;
  std::unique_ptr<Memory::MemoryLimit> totalMemoryLimit_;
  // The handler outlives the context's threads: declared first, released
  // last.
  std::shared_ptr<Utp3CtxEventHandler> utp3Handler_;
  std::shared_ptr<Utp3::Context> utp3Context_;
  std::shared_ptr<Utp3::Socket> utp3ListenSocket_;
  std::vector<std::shared_ptr<Utp3::Socket>> utp3Closing_;
};
