#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "util/BencEntity.h"

// The 20 bytes that name a peer.
using PeerId = std::array<uint8_t, 20>;

// Kinds of history entries, as the UI shows them.
constexpr int32_t kSyncEventNotice = 0;
constexpr int32_t kSyncEventWarning = 1;
constexpr int32_t kSyncEventError = 2;
constexpr int32_t kSyncEventFileActivity = 3;

// One entry of the user event history. Never changed once made; the holders
// are shared by every copy of the entry.
struct SyncEvent {
  struct FolderHolder {
    int64_t id = 0;
    std::string name;
  };
  struct PeerHolder {
    PeerId id{};
    std::string name;
  };

  std::string message;
  int64_t id = 0;
  int32_t type = kSyncEventNotice;
  int64_t timestamp = 0;
  std::shared_ptr<const FolderHolder> folder;
  std::shared_ptr<const PeerHolder> peer;

  // The entry as a dictionary: folder (when set), id, msg, peer (when set),
  // timestamp, type. The file keeps the peer's 20 bytes; the UI gets them as
  // Base32 text.
  BencEntity ToDict(bool peerIdAsBase32) const;
};
