#pragma once

#include "net/PipeConnection.h"
#include "torrent/BaseTorrentFile.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

// The socket of a version 1 or 2 direct torrent: a packet reader whose
// packets and states reach the torrent that took it (its listener) on the
// core thread. It keeps the login the transfer's detector read before the
// socket existed, raw and parsed (an empty dictionary when the bytes are not
// one), for the torrent that takes the connection over. The kinds cut the
// stream into packets themselves.
//
// Threads: cutting on the pool's network thread; the listener, the login and
// CloseMT on the core thread.
class BaseTorrentFile::Socket : public PipeConnection<ByteVectorArenaAdapter> {
 public:
  Socket(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config,
         ByteVector loginBytes);

  const ByteVector& GetLoginBytes() const { return login_bytes_; }
  const BencEntity& GetLogin() const { return login_; }

 private:
  ByteVector login_bytes_;
  BencEntity login_;
};
