#pragma once

#include "crypto/EvpHash.h"

// SHA-1: names and checks of folder keys, pieces, file entries, stored
// tables, sessions and random seeds.
class Sha1 final : public EvpHash {
 public:
  static constexpr size_t kDigestSize = 20;

  Sha1();
};
