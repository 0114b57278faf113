#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "net/PipeConnection.h"
#include "torrent/BaseTorrentFile.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

// The socket of a version 1 or 2 direct torrent: a packet reader whose
// packets and states reach the torrent that took it (its listener) on the
// core thread. It keeps the login read before the torrent took it, raw and
// parsed (an empty dictionary when the bytes are not one), for the torrent
// that takes the connection over: the transfer's detector reads it before
// the socket exists; a socket accepted by its tunnel command reads it itself
// (ReadLoginFirst). The kinds cut the stream into packets themselves.
//
// Threads: cutting on the pool's network thread; the listener, the login and
// CloseMT on the core thread.
class BaseTorrentFile::Socket : public PipeConnection<ByteVectorArenaAdapter> {
 public:
  Socket(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config,
         ByteVector loginBytes);

  const ByteVector& GetLoginBytes() const { return login_bytes_; }
  const BencEntity& GetLogin() const { return login_; }

  // Before the socket is started: the stream begins with the peer's login
  // (its marker and text, a 4-byte big-endian length, the record), which
  // the socket reads before anything else; loggedIn then runs on the
  // network thread. A stream that does not begin so, or a login longer
  // than the bound, fails the socket.
  void ReadLoginFirst(std::function<void()> loggedIn);
  // A socket that fails while its login is awaited lets go of loggedIn on
  // the core thread, where what it holds may release the socket.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

 protected:
  // The kinds call it first with each offer: it takes the login's bytes
  // while one is awaited, and answers whether the kind reads on.
  bool TakeLogin(std::span<uint8_t>* received);

 private:
  void OnLoginHeader();
  void DropLoginWait();

  ByteVector login_bytes_;
  BencEntity login_;
  std::function<void()> loggedIn_;
  // 0 no login awaited, 1 its header, 2 its record.
  uint8_t loginStage_ = 0;
  uint8_t loginHeader_[24] = {};
  size_t loginFill_ = 0;
};
