#include "torrent/ArchiveTorrent.h"

#include "logging/Log.h"

void ArchiveTorrent::Remove(const std::string& reason) {
  if (IsDeleted()) return;
  LogTf("removing archive torrent for file: %s, io: %d", reason.c_str(), GetIoRefs());
  removed_.store(true, std::memory_order_release);
}

void ArchiveTorrent::PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                                           const DataPipeError&) {
  ASSERT_FATAL();
}

void ArchiveTorrent::PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*,
                                            Memory::ArenaSpan&&) {
  ASSERT_FATAL();
}
