#include "torrent/DirectTorrent.h"

void DirectTorrent::Start() {
  LogTf("direct transfers are not built yet: torrent of kind %d moves no data", type_);
}

void DirectTorrent::Remove(const std::string& reason) {
  if (IsDeleted()) return;
  LogTf("removing direct torrent for file: %s, io: %d", reason.c_str(), GetIoRefs());
  removed_.store(true, std::memory_order_release);
}
