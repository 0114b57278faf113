#pragma once

#include <cstdint>
#include <string>

#include "core/PeerID.h"

namespace Scaleout {

// The description of a same-storage probe that a group's leader sends its
// followers: the probe file's name in the folder root (empty when none could
// be made), the agent that made it, and the disk and device ids of that
// agent's storage (all bits set when not known). Plain data.
struct SameStorageCheckRequest {
  static constexpr uint64_t kUnknownId = UINT64_MAX;

  std::string probeName;
  PeerID creator;
  uint64_t diskId = kUnknownId;
  uint64_t deviceId = kUnknownId;

  bool operator==(const SameStorageCheckRequest& other) const = default;
};

}  // namespace Scaleout
