#pragma once

#include <cstdint>
#include <memory>

#include "core/PeerID.h"
#include "core/SyncSecret.h"

// The identity and keys of one shared folder inside the agent: its folder
// secret, the hashing algorithm of the folder (1 SHA-1, 2 SHA-256) and a peer
// id of its own when the folder has one. So far what adding a folder needs of
// it. Made once per folder and shared by everything of the folder; core
// thread.
class FolderKey {
 public:
  // Use the creation functions; a key always has a secret.
  FolderKey(std::shared_ptr<SyncSecret> secret, int32_t hashingAlgorithm);

  // A key around the secret; none for an empty secret. Algorithm 1 selects
  // SHA-1, any other value SHA-256.
  static std::shared_ptr<FolderKey> MakeShared(std::shared_ptr<SyncSecret> secret,
                                               int32_t hashingAlgorithm);
  // A key over the secret made from the text; none when it is no secret.
  static std::shared_ptr<FolderKey> FromSecretString(const Secrets::String& text,
                                                     int32_t hashingAlgorithm);
  // A key with another secret and the existing key's hashing algorithm; the
  // peer id is not copied.
  static std::shared_ptr<FolderKey> CreateWithSecret(const FolderKey& existing,
                                                     std::shared_ptr<SyncSecret> secret);

  const std::shared_ptr<SyncSecret>& GetSecret() const { return secret_; }
  const ByteVector& GetShareId() const { return secret_->GetShareId(); }
  int32_t GetHashingAlgo() const { return hashingAlgorithm_; }
  void SetPeerID(const PeerID& peerId) { peerId_ = peerId; }
  // The folder's own peer id; all zero when none is set.
  const PeerID& GetPeerIDOrEmpty() const { return peerId_; }

 private:
  std::shared_ptr<SyncSecret> secret_;
  int32_t hashingAlgorithm_;
  PeerID peerId_;
};
