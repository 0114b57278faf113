#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/ByteVector.h"

class FolderKey;

// The discovery of one share. For now it holds the share's folder key and is
// listed in the process-wide registry from Create until it is destroyed,
// which is what the encryption handlers of accepted connections look the
// share up in.
//
// Threads: created and destroyed on the core thread. The registry is guarded
// by one mutex; the look-ups by key run on any thread and hand out the folder
// key, never the discovery.
class SyncDiscovery {
 public:
  // The discovery modes (SyncDiscoveryMode.h).
  class Mode;
  class ClusterMode;
  class ClusterExternalMode;
  class ClusterInternal;
  class ClusterExternalFollower;
  class ClusterExternalLeader;
  class ClusterInternalFollower;
  class ClusterInternalLeader;

  static constexpr size_t kShareHashSize = 40;
  static constexpr size_t kShareHashSaltSize = 8;

  // The discovery of the key's share, registered.
  static std::shared_ptr<SyncDiscovery> Create(std::shared_ptr<FolderKey> key);
  ~SyncDiscovery();
  SyncDiscovery(const SyncDiscovery&) = delete;
  SyncDiscovery& operator=(const SyncDiscovery&) = delete;

  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }

  // The key of the first discovery registered under the share id; empty when
  // none is.
  static std::shared_ptr<FolderKey> FindKeyByShareId(const ByteVector& shareId);
  // The key whose share id hashes, after the identity's 8 salt bytes, to
  // identity bytes 8 to 39. badLength is set when length is not 40.
  static std::shared_ptr<FolderKey> FindKeyByShareHash(const uint8_t* identity, size_t length,
                                                       bool* badLength);
  // 40 bytes from the crypto library's allocator: 8 random bytes and the
  // SHA-256 of them followed by the share id; null when no random bytes or
  // memory could be had. FreeShareHash releases it.
  static uint8_t* MakeShareHash(const ByteVector& shareId, size_t* length);
  static void FreeShareHash(uint8_t* hash);

 private:
  explicit SyncDiscovery(std::shared_ptr<FolderKey> key);

  std::shared_ptr<FolderKey> key_;
};
