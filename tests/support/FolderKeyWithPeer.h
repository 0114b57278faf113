#pragma once

#include <cstdint>
#include <memory>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"

// A folder key of a fresh secret whose own peer id is id: what a folder's
// peer-id storage takes index 0 from.
inline std::shared_ptr<FolderKey> MakeKeyWithPeerID(const PeerID& id,
                                                    int32_t hashingAlgorithm = 2) {
  std::shared_ptr<FolderKey> key =
      FolderKey::FromSecretString(SyncSecret::GenerateNew(), hashingAlgorithm);
  key->SetPeerID(id);
  return key;
}
