#include "torrent/TorrentSession.h"

#include "core/Settings.h"
#include "logging/Log.h"

namespace {

constexpr uint32_t kCoreLogMask = 0x8000;

}  // namespace

void TorrentSession::Start() {
  Settings::Save();
  LogDebug(kCoreLogMask, "TorrentSession: the network session is not built yet");
}
