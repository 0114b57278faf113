#pragma once

#include "torrent/PeerConnection.h"

class BaseTransfer;

// How a connection accepted for transfer finds the torrent of the peer's
// login: the folder must be able to upload, its files controller must be
// loaded and the network policy must let the peer have the file; then the
// files controller answers the torrent of the entry at the login's path
// (loading it if needed) or its refusal. A path the tree does not hold
// finds none (SE_TORRENT_INIT_ERROR). transfer and connection outlive the
// finder, which the connection keeps. Core thread.
PeerConnection::TorrentFinder TransferTorrentFinder(BaseTransfer* transfer,
                                                    PeerConnection* connection);
