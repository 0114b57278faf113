#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/PeerID.h"
#include "net/DataPipePktReader.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"
#include "net/util/SockAddr.h"
#include "util/ByteVector.h"

class RunContext;
class TunnelCheckConnection;
class TunnelConnection;

// The owner of a tunnel (the discovery peer of the remote agent).
class TunnelConnectionListener {
 public:
  // The tunnel failed; once, on the core thread.
  virtual void OnTunnelError(TunnelConnection* tunnel) = 0;
  // The remote opened a virtual socket; network thread, under the tunnel's
  // listener mutex (so it must not open sockets of its own there). True
  // keeps the socket, false refuses it.
  virtual bool OnTunnelSocketAccepted(TunnelConnection* tunnel, TunnelledSocket* socket,
                                      TunnelCommand command) = 0;

 protected:
  ~TunnelConnectionListener() = default;
};

// One link between two agents that carries all their virtual connections:
// the top pipe of the chain a finished tunnel check built (transport,
// encryption). The concrete classes are TunnelConnectionImpl of the two
// header versions.
//
// Threads: construction, StackInitialized's first step, ConnectVirtualSocket,
// the keep-alive check, SetListener, the error report and CloseMT on the core
// thread; everything else on the pool's network thread. The listener mutex
// guards the listener; the multiplexor's id mutex is never held with it.
class TunnelConnection : public DataPipePktReader<PacketSpan> {
 public:
  struct Peers {
    PeerID remote;
    PeerID local;
    uint32_t remoteVersion = 0;
  };

  // timeout is net_default_timeout (seconds); metric a cost, lower is better.
  TunnelConnection(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                   std::shared_ptr<RunContext> runContext, const Peers& peers,
                   TunnelConnectionListener* listener, int64_t timeout, int32_t metric,
                   const SockAddr& remote, bool unencrypted);
  ~TunnelConnection() override;

  // Makes the compressor pipe of a tunnel on its pool's network thread.
  using CompressorFactory = std::function<DataPipe*(ConnectionPool* pool)>;

  // Whether the run's tunnels compress: its features allow it and
  // tunnel_compress_stream is on.
  static bool CompressionWanted(const RunContext& context);

  using DataPipe::StackInitialized;
  // Core thread: takes over the chain below check (a finished tunnel
  // check's pipe, unlinked from it) and starts; done runs on the core thread
  // once the tunnel runs. When compression is wanted, a TunnelCompressor (or
  // the pipe of the factory given) goes between the chain and the tunnel.
  void StackInitialized(DataPipe* check, std::function<void()> done,
                        CompressorFactory makeCompressor = {});
  // The same over a finished tunnel check, held until the bytes it kept
  // behind its handshake have reached the tunnel, before anything the chain
  // receives later.
  void StackInitialized(std::shared_ptr<TunnelCheckConnection> check, std::function<void()> done,
                        CompressorFactory makeCompressor = {});

  // The last-write second moves with every write.
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  // An error reported here reaches the listener once, on the core thread.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // The listener is cleared first: nothing reaches it afterwards.
  void CloseMT(DataPipe* upper) override;

  // Network thread: a ping once the remote has spoken.
  virtual void SendPing() = 0;
  // Core thread: a new virtual socket with upper bound above it, opened for
  // command; null when the share id is longer than an open packet carries.
  virtual TunnelledSocket* ConnectVirtualSocket(DataPipe* upper, TunnelCommand command,
                                                const ByteVector& shareId,
                                                TunnelledSocket::Timeout timeout) = 0;

  // Core thread, once a second for the best tunnel: a ping after an idle
  // keep-alive interval.
  void ActiveTunnelKeepAliveTimerTick();

  void SetListener(TunnelConnectionListener* listener);
  TunnelConnectionListener* GetListener();
  // Clears the listener; with call, tells it of the error once.
  void TakeListener(bool call);
  // Network thread: false when no listener takes the socket.
  bool NotifySocketAccepted(TunnelledSocket* socket, TunnelCommand command);

  // The tunnel's rank (GetConnectionRank): its transport, whether its remote
  // address counts as on the LAN and prefer_utp2_lan as it was when the
  // tunnel was made.
  int GetConnectionOrder() const;
  // Positive when this tunnel is the better: the greater rank, then the
  // smaller metric, then the greater remote address (SockAddr::Compare) when
  // neither is an any-address, then the greater initiator's PeerID (the same
  // on both agents, so both order their common tunnels alike).
  int CompareOrder(const TunnelConnection& other) const;
  // The local PeerID for a tunnel this agent opened, the remote one's else.
  const PeerID& GetInitiatorPeer() const;

  const PeerID& GetRemotePeer() const { return peers_.remote; }
  const PeerID& GetLocalPeer() const { return peers_.local; }
  uint32_t GetRemoteVersion() const { return peers_.remoteVersion; }
  int32_t GetMetric() const { return metric_; }
  const SockAddr& GetRemoteAddress() const { return remote_; }
  int64_t GetTunnelTimeout() const { return timeout_; }
  int64_t GetKeepAliveInterval() const { return keepAlive_; }
  bool IsUnencrypted() const { return unencrypted_; }
  bool RemoteHasSpoken() const { return remoteHasSpoken_; }

  // Network thread: a socket of this tunnel asks that nothing more be read
  // for it until it lets go. Sockets share the tunnel's stream, so the
  // transport below stops reading while any socket holds it; a socket that
  // leaves the tunnel lets go.
  void HoldReadingFor(const DataPipe* socket, bool hold);
  bool IsReadingHeld() const { return readGate_->load(); }

 protected:
  const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
  void MarkRemoteSpoken() { remoteHasSpoken_ = true; }
  const Peers& GetPeers() const { return peers_; }

 private:
  // The factory of the compressor this tunnel starts with; empty without
  // compression.
  CompressorFactory ChooseCompressor(CompressorFactory makeCompressor) const;
  // The pipe now above the check's chain (the tunnel or its compressor);
  // null when the tunnel failed at once.
  DataPipe* StartOnChainNT(DataPipe* check, std::function<void()> done,
                           const CompressorFactory& makeCompressor);
  void NoteWrite();

  std::shared_ptr<RunContext> runContext_;
  std::mutex listenerLock_;
  TunnelConnectionListener* listener_;
  Peers peers_;
  int32_t metric_;
  SockAddr remote_;
  int64_t timeout_;
  int64_t keepAlive_;
  // Written on the network thread, read by the core thread's keep-alive
  // check: a stale value only moves one ping.
  std::atomic<int64_t> lastWrite_;
  bool preferUtp2Lan_;
  bool unencrypted_;
  bool remoteHasSpoken_ = false;
  std::set<const DataPipe*> readingHeldBy_;
  std::shared_ptr<std::atomic<bool>> readGate_ = std::make_shared<std::atomic<bool>>(false);
};
