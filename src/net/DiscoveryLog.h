#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/SyncError.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"

class BencodedDict;
class TunnelConnection;

// One peer's record of where it was seen and how each connection attempt
// went: per address, the sources it came from and, per transport and
// direction, the last change with its error. The folder's connection status
// (console, local API) is the dump of every peer's log. Held by shared
// pointer with its peer, and kept by the discovery when the peer goes.
//
// Core thread only. Records are stamped with the core's wall-clock seconds.
class DiscoveryLog {
 public:
  // Source bits, in the order the dump names them.
  static constexpr uint32_t kSourceIncoming = 1;
  static constexpr uint32_t kSourceLan = 2;
  static constexpr uint32_t kSourceTracker = 4;
  static constexpr uint32_t kSourceKnownHost = 8;

  enum class Direction : uint8_t { kIn = 0, kOut = 1 };

  struct Record {
    int64_t time = 0;
    SYNC_ERROR error = SE_NO_ERROR;
    std::string message;
  };
  struct AddressLog {
    uint32_t sources = 0;
    std::map<std::pair<TRANSPORT, Direction>, Record> records;
    // Arrival order among the addresses of the log.
    uint64_t sequence = 0;
  };
  // Addresses kept per host (the address without its port) and in all: the
  // addresses come from packets anyone can send. A new one beyond either
  // takes the place of the oldest of its own host, or of the host holding
  // the most.
  static constexpr size_t kAddressesPerHost = 8;
  static constexpr size_t kMaxAddresses = 64;

  void AddSource(const SockAddr& address, uint32_t bit);
  // A new incoming tunnel, at its remote address. Over TCP it also drops the
  // incoming TCP records of other ports of the same host that came in
  // before, and their address logs when nothing else is left in them.
  void RecordIncoming(const TunnelConnection& tunnel);
  void RecordOutgoing(const SockAddr& address, TRANSPORT transport);
  // A failed or refused outgoing attempt.
  void RecordError(const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                   const std::string& message);
  // Erases the outgoing record of the transport when it holds an error.
  void ClearOutgoingError(const SockAddr& address, TRANSPORT transport);

  // Writes every address under its "%A" text into out: "discovery" (the
  // source names) and per transport and direction {"t", "error", "msg"},
  // with "active", "up_speed" and "down_speed" on the record of the peer's
  // best tunnel (may be null): same remote address, transport and direction. Keys already in out
  // keep their values, so that the logs of several peers merge with the first one dumped winning.
  void Dump(BencodedDict& out, const TunnelConnection* best) const;

  const std::map<SockAddr, AddressLog>& GetAddresses() const { return addresses_; }

 private:
  Record& Touch(const SockAddr& address, TRANSPORT transport, Direction direction);
  // The log of address, made (within the bounds) when absent.
  AddressLog& Entry(const SockAddr& address);

  std::map<SockAddr, AddressLog> addresses_;
  uint64_t nextSequence_ = 0;
};
