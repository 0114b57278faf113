#pragma once

#include <cstdint>

// Receives the byte counts that a transfer's torrents move over the network.
// Implemented by the transfer; a torrent without a listener counts nothing.
// Called on the core thread.
class TrafficStatListener {
 public:
  virtual void AddDownloaded(uint64_t bytes) = 0;
  virtual void AddUploaded(uint64_t bytes) = 0;

 protected:
  ~TrafficStatListener() = default;
};
