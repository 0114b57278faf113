#pragma once

#include <string>

#include "core/SyncError.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/ByteVector.h"

// The login a peer wire socket received with the peer's version 2
// handshake, as the connection reads it once the handshake is complete.
// Filled on the socket's network thread before the handshake's state change
// is queued; read on the core thread afterwards.
struct PeerLoginData {
  // The login bytes as received (resized to their length before the read).
  ByteVector bytes;
  // "f": the file's path in the folder, components joined with '/'.
  std::string path;
  TorrentLoginRequisites requisites;
  // An error login's code (SE_INVALID_ERROR for an unknown name); 0 otherwise.
  SYNC_ERROR error = 0;
  // Set by a successful Parse; a version 1 handshake leaves it clear.
  bool parsed = false;

  // Takes bytes apart: a dictionary with "f" (a login record) or "error"
  // (an error login); bytes after the dictionary are ignored. False for
  // anything else.
  bool Parse();
};
