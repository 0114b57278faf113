#pragma once

#include "crypto/EvpHash.h"

// SHA-256, the only SHA-2 size in the agent. Cheap to build as a local object.
class Sha2 final : public EvpHash {
 public:
  static constexpr size_t kDigestSize = 32;

  Sha2();
};
