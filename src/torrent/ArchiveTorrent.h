#pragma once

#include "torrent/EntryTorrent.h"

// The torrent of an archive transfer.
class ArchiveTorrent : public EntryTorrent {
 public:
  template <class... Args>
  explicit ArchiveTorrent(Args&&... args)
      : EntryTorrent(kKindArchive, std::forward<Args>(args)...) {}
};
