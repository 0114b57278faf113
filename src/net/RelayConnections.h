#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "net/DataPipeError.h"
#include "net/DataPipeMessageThread.h"
#include "net/RelayConnection.h"
#include "net/util/ConfigAddress.h"
#include "util/QuotaBucket.h"

class BencodedDict;
class RunContext;

namespace Relay {

// One relay server and transport as the registry knows it: the live link,
// if any, and the last change.
struct RelayConnectionEntry {
  std::shared_ptr<Connection> link;
  // The serial of the link held; reports of older links change no link.
  uint64_t serial = 0;
  DataPipeError lastError;
  int64_t time = 0;
};

// The process's relay links, one per relay server and transport, made on
// demand by Connect and dropped when they fail (the next Connect makes a new
// one); accepted virtual connections go to the tunnel check like any
// accepted pipe.
//
// Threads: the core thread (the config's), no lock; OnIncomingSocket on the
// link's network thread.
class Connections : public ConnectionListener {
 public:
  using Clock = std::function<int64_t()>;

  static Connections& Instance();

  Connections(std::shared_ptr<RunContext> runContext, const PeerID& local,
              const Quota::Links& links, DataPipeMessageThreadConfig& config, Clock clock);
  ~Connections() override;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A new outgoing socket (the caller's) to remote through the relay over
  // transport (TCP or uTP3); null when no pool serves the transport.
  Socket* Connect(const ConfigAddress& relay, TRANSPORT transport, const PeerID& remote);
  // Drops every link; the entries stay with SE_NET_RESTART.
  void CloseAll();
  // Under "<address>:<port>" and the transport's name: "t", "error", "msg".
  void GetStatus(BencodedDict& dictionary) const;

  void OnRelayConnectionState(const ConfigAddress& relay, TRANSPORT transport, uint64_t serial,
                              DataPipe::State state, const DataPipeError& error) override;
  bool OnIncomingSocket(Socket* socket) override;

  // The live link of a relay and transport, or null (tests).
  std::shared_ptr<Connection> FindLink(const ConfigAddress& relay, TRANSPORT transport) const;

 private:
  struct Key {
    TRANSPORT transport;
    ConfigAddress address;
    bool operator<(const Key& other) const;
  };

  std::map<Key, RelayConnectionEntry> entries_;
  std::shared_ptr<RunContext> runContext_;
  PeerID local_;
  Quota::Links links_;
  DataPipeMessageThreadConfig& config_;
  Clock clock_;
};

}  // namespace Relay
