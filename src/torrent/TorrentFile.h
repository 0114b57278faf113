#pragma once

#include "torrent/EntryTorrent.h"

// The piece-wise torrent: a file from many peers.
class TorrentFile : public EntryTorrent {
 public:
  template <class... Args>
  explicit TorrentFile(Args&&... args) : EntryTorrent(kKindFile, std::forward<Args>(args)...) {}
};
