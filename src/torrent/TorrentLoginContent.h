#pragma once

#include <string>

#include "core/PeerID.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/ByteVector.h"

// What this side's login names of a torrent's file: the path in the folder
// ('/'-joined), this agent's PeerID for the folder, the folder's share id,
// and the login record built from the entry for the peer's version.
// infoHash is the entry's info hash, which version 1 carries. A plain value.
struct TorrentLoginContent {
  std::string path;
  PeerID ownPeerId;
  ByteVector shareId;
  TorrentLoginRequisites requisites;
  ByteVector infoHash;
};
