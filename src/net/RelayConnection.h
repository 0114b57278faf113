#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeMessageThread.h"
#include "net/MultiplexorConnection.h"
#include "net/RelayPacketHeader.h"
#include "net/RelaySocket.h"
#include "net/util/ConfigAddress.h"
#include "util/QuotaBucket.h"

namespace Relay {

class Connection;

// The owner of relay links (the registry): hears each rise of a link's
// state on the core thread, and takes the virtual sockets other agents open
// on the link's network thread.
class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  // serial names the link that reported, among all links of the process.
  virtual void OnRelayConnectionState(const ConfigAddress& relay, TRANSPORT transport,
                                      uint64_t serial, DataPipe::State state,
                                      const DataPipeError& error) = 0;
  // False: the socket is not taken; the link closes it.
  virtual bool OnIncomingSocket(Socket* socket) = 0;
};

// The relay link's packet format for the multiplexor.
struct RelayVersion1 {
  using Key = ConnectionID;
  using Socket = Relay::Socket;
  static constexpr size_t kHeaderSize = PacketHeader::kSize;
  static constexpr bool kSocketTakesPayload = true;
};

// One link from this agent to one relay server over one transport (TCP or
// uTP3): registers the agent's PeerID once the chain below connects, then
// opens, accepts and carries virtual connections to other agents registered
// on the same server. The link has no keep-alive of its own: it stays up
// while it has a connected virtual socket or receives data, and otherwise
// fails with SE_NET_TIMEOUT after its time-out.
//
// Threads: made on the core thread by the registry, which owns it through a
// shared pointer with DataPipe::Delete; everything else on its pool's
// network thread. State reports reach the listener through the config's
// thread.
class Connection final
    : public MultiplexorConnection<DataPipeMessageThread, RelayVersion1, Connection>,
      public std::enable_shared_from_this<Connection>,
      public ITimeAwareDataPipe {
  using Multiplexor = MultiplexorConnection<DataPipeMessageThread, RelayVersion1, Connection>;
  friend Multiplexor;

 public:
  // transport is TCP or uTP3, the link's own.
  Connection(ConnectionPool* pool, const ConfigAddress& relay, TRANSPORT transport,
             const PeerID& local, ConnectionListener* listener, int64_t timeoutSeconds,
             const Quota::Links& links, DataPipeMessageThreadConfig& config);
  ~Connection() override;

  void StartNT() override;
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  void OnSecondTick(int64_t now) override;

  // Attaches an outgoing socket and opens its virtual connection to remote
  // (its CONNECT waits for REGISTER while the link connects). A link that
  // is failing or has nothing below fails the socket with
  // SE_NET_PROTOCOL_DISABLED.
  void ConnectVirtualSocket(const PeerID& remote, Socket* socket);

  // A header without payload; nothing while the link is initial.
  void SendControl(uint8_t type, const ConnectionID& key);

  const ConfigAddress& GetRelayAddress() const { return relay_; }
  TRANSPORT GetLinkTransport() const { return linkTransport_; }
  uint64_t GetSerial() const { return serial_; }
  void SeedIdCounter(uint32_t counter) { idCounter_ = counter; }

 private:
  void OnHeader();
  void OnCollected() {}
  void SendClose(const ConnectionID& key) { SendControl(kClose, key); }
  void LogUnknownConnection(uint8_t type, const ConnectionID& key);
  void OnOpen(const PacketHeader& header);
  void Register();
  void ReportState(State state);

  ConfigAddress relay_;
  TRANSPORT linkTransport_;
  PeerID local_;
  ConnectionListener* listener_;
  int64_t timeout_;
  Quota::Links links_;
  uint32_t idCounter_;
  uint64_t serial_;
  // Keys attached before the link connected, in attachment order: their
  // CONNECTs follow REGISTER in this order.
  std::vector<ConnectionID> waiting_;
};

}  // namespace Relay
