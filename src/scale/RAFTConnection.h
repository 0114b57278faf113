#pragma once

#include <cstdint>
#include <memory>

#include "net/DataPipeMessageThread.h"
#include "scale/CmdAndDataPeerConnection.h"
#include "scale/RAFTPkt.h"

class ConnectionPool;

namespace Scaleout {

// One election link to a member: the framed connection of RAFTPkt packets
// over a virtual socket of the member's tunnel (command 20), with the
// configuration version last sent on it.
//
// Threads: reading on the pool's network thread; everything else on the
// core thread.
class RAFTConnection final : public CmdAndDataPeerConnection<RAFTPkt, RAFTConnection> {
 public:
  // Empty when the pool is paused. The caller binds the link above a
  // virtual socket and starts the chain.
  static std::shared_ptr<RAFTConnection> Create(
      ConnectionPool* pool, Listener* listener, const PeerID& remote,
      DataPipeMessageThreadConfig& config = DataPipeMessageThreadConfig::Default());

  RAFTConnection(ConnectionPool* pool, DataPipeMessageThreadConfig& config, Listener* listener,
                 const PeerID& remote)
      : CmdAndDataPeerConnection(pool, config, listener, remote) {}

  // A header-only packet of command with term, on this link.
  bool SendTerm(RaftCommand command, const FullRaftTerm& term);
  // command with term and the ids' 20 bytes each, back to back.
  bool SendIds(RaftCommand command, const FullRaftTerm& term, const ByteVector& ids);

  // The configuration version last sent here, if any was.
  bool WasConfigSent(uint64_t version) const { return configSent_ && lastConfigVersion_ == version; }
  void NoteConfigSent(uint64_t version) {
    configSent_ = true;
    lastConfigVersion_ = version;
  }

 private:
  uint64_t lastConfigVersion_ = 0;
  bool configSent_ = false;
};

}  // namespace Scaleout
