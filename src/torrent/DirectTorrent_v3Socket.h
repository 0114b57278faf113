#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/PipeConnection.h"
#include "util/ByteVector.h"

// One item of a version 3 connection: a login (the dictionary behind a
// handshake) or a message (a dictionary behind its length).
struct DirectTorrent_v3Packet {
  bool is_login = false;
  ByteVector bytes;
};

// The connection between two agents that every version 3 direct torrent of
// a folder shares, in both directions: logins and answers of many files
// interleaved. Its listener is the sync peer that holds it.
//
// A frame beginning with the login marker is a login (its 19 handshake bytes
// are not checked); any other begins with a 4-byte big-endian length. A
// login above 64 KiB, or a message above maxMessage, closes the connection
// with SE_NET_STREAM_ERROR before anything is allocated for it.
//
// Threads: cutting on the pool's network thread; delivery, the listener and
// CloseMT on the core thread.
class DirectTorrent_v3Socket : public PipeConnection<DirectTorrent_v3Packet> {
 public:
  DirectTorrent_v3Socket(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config,
                         uint64_t maxMessage);

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;

  static std::shared_ptr<DirectTorrent_v3Socket> Wrap(DirectTorrent_v3Socket* socket);

 private:
  bool OnHeaderComplete();

  uint64_t max_message_;
  uint8_t header_[24] = {};
  size_t header_need_ = 4;
  size_t header_fill_ = 0;
  bool in_body_ = false;
  bool refused_ = false;
  DirectTorrent_v3Packet packet_;
  size_t body_fill_ = 0;
};
