#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/SyncThreadMessage.h"

class BaseTorrentFile;
class SyncPeer;

// News of a file's peer connection for the folder: its interest changed or
// it disconnected. Posted by the connection, it runs on a later pass of the
// core thread and hands the news, through the torrent's files controller, to
// the folder's transfer. It keeps the torrent alive (one I/O reference from
// construction to destruction) and not the peer: a peer gone meanwhile
// makes it do nothing. Core thread only.
class SyncPeerDisconnectThreadMessage : public SyncThreadMessage {
 public:
  // stopped: the connection is now not interested, or it disconnected;
  // error and reason: the disconnect's (0 and empty for an interest
  // change); socketFailure: it ended with a socket error.
  SyncPeerDisconnectThreadMessage(BaseTorrentFile* torrent, std::weak_ptr<SyncPeer> peer,
                                  bool stopped, uint64_t error, std::string reason,
                                  bool socketFailure);
  ~SyncPeerDisconnectThreadMessage() override;

  void Run() override;

 private:
  BaseTorrentFile* const torrent_;
  std::weak_ptr<SyncPeer> peer_;
  const uint64_t error_;
  const bool stopped_;
  const std::string reason_;
  const bool socket_failure_;
};
