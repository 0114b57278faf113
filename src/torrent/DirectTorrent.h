#pragma once

#include "torrent/EntryTorrent.h"

// The direct torrents: the whole file from one peer, in the three versions
// of the exchange.
class DirectTorrent : public EntryTorrent {
 public:
  template <class... Args>
  explicit DirectTorrent(Args&&... args) : EntryTorrent(kKindDirect, std::forward<Args>(args)...) {}

 protected:
  template <class... Args>
  explicit DirectTorrent(int32_t kind, Args&&... args)
      : EntryTorrent(kind, std::forward<Args>(args)...) {}
};

class DirectTorrent_v2 : public DirectTorrent {
 public:
  template <class... Args>
  explicit DirectTorrent_v2(Args&&... args)
      : DirectTorrent(kKindDirectV2, std::forward<Args>(args)...) {}
};

class DirectTorrent_v3 : public DirectTorrent {
 public:
  template <class... Args>
  explicit DirectTorrent_v3(Args&&... args)
      : DirectTorrent(kKindDirectV3, std::forward<Args>(args)...) {}
};
