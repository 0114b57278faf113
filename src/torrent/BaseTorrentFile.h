#pragma once

#include <cstdint>

// The torrent that moves one file of a folder between agents. So far what the
// folder's download errors ask of it: its state (0 until it has started) and
// whether it moved data within its inactivity time-out. The torrent engine is
// not built, so no torrent exists yet. Core thread.
class BaseTorrentFile {
 public:
  virtual ~BaseTorrentFile() = default;

  virtual int32_t GetState() const = 0;
  virtual bool IsActiveWithinTimeout() const = 0;
};
