#pragma once

#include <string>

#include "core/PeerID.h"
#include "net/DataPipe.h"

// The pipe that turns a fresh console connection into a relay to the
// console's events service. It sits right above the console TLS pipe: when
// that pipe reports connected, and before anything from above can go down,
// it writes one frame, a 4-byte big-endian length and the bencoded
// {"m": "fwdToEvents", "peer": <peer id in hex>, "token": <token>}; from
// then on bytes pass both ways unchanged, so an HTTP(S) upload runs through
// it as through any socket.
//
// Threads: made on the core thread; everything else on its pool's network
// thread, as every pipe.
class EventsSocket : public DataPipe {
 public:
  EventsSocket(ConnectionPool* pool, std::string token, const PeerID& peer);
  ~EventsSocket() override = default;

  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

  // The frame's bencoded body (without its length).
  static std::string BuildRelayRequest(const std::string& token, const PeerID& peer);

 private:
  std::string token_;
  PeerID peer_;
};
