/*
 * Turns a cluster secret into the values that identify a cluster. The constructor derives them in
 * one pass: it makes a folder key from the secret, points keyReference_ at that key's share id,
 * and computes the cluster peer id, log tag and text. A null keyReference_ marks an identity
 * without a usable secret, which the accessors and the comparison here handle without
 * dereferencing it.
 */
#include "scale/ClusterID.h"

#include <cstdio>

#include "core/FolderKey.h"
#include "logging/Log.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace Scaleout {

uint16_t ShortId(const ByteVector& clusterId) {
  const size_t size = clusterId.size();
  if (size < 2) return 0;
  // An id ending in the bytes 0x12 0x34 gives 0x1234, which the constructor prints as the tag
  // "1234".
  return static_cast<uint16_t>(clusterId[size - 2] << 8 | clusterId[size - 1]);
}

ClusterID::ClusterID(uint8_t kind, const PeerID& localPeerId, const Secrets::String& secret,
                     const PeerID& peerId, uint8_t secretForm, std::string name)
    : localPeerId_(localPeerId), kind_(kind), peerId_(peerId), name_(std::move(name)) {
  if (secret.empty()) return;
  if (secretForm != 1 && secretForm != 2) ASSERT_FATAL();
  std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(Secrets::String(secret), 1);
  // A share id this short has no cluster form: treated as no secret rather
  // than as a cluster whose members all get the all-zero id.
  if (key == nullptr || key->GetShareId().size() < 10) return;
  folderKey_ = std::move(key);
  // Points into the key object that folderKey_ keeps alive, so copies of this identity, which
  // share the key, can use the same pointer. It must be set before ForCluster runs, which reads
  // it.
  keyReference_ = &folderKey_->GetShareId();
  clusterPeerId_ = ForCluster(localPeerId_);
  folderKey_->SetPeerID(clusterPeerId_);
  char tag[5];
  std::snprintf(tag, sizeof tag, "%04X", ShortId(*keyReference_));
  // Copies the four digits only, leaving out the terminating zero.
  logTag_.assign(tag, tag + 4);
  text_ = secretForm == 1 ? peerId_.ToBase32() : keyReference_->ToDebugString();
  secretForm_ = secretForm;
}

RemoteClusterID ClusterID::GetRemoteClusterId() const {
  return keyReference_ != nullptr ? *keyReference_ : RemoteClusterID();
}

Secrets::String ClusterID::GetSecret() const {
  return folderKey_ != nullptr ? folderKey_->GetSecret()->GetSecretWithHost() : Secrets::String();
}

bool ClusterID::SameCluster(const ClusterID& other) const {
  if (keyReference_ == nullptr || other.keyReference_ == nullptr)
    return keyReference_ == nullptr && other.keyReference_ == nullptr;
  return *keyReference_ == *other.keyReference_;
}

const char* ClusterID::TextKeyName() const {
  if (secretForm_ != 1 && secretForm_ != 2) ASSERT_FATAL();
  return kTextKey;
}

PeerID ClusterID::ForCluster(const PeerID& id) const {
  return PeerID::FromKeyAndSuffix(keyReference_, id);
}

const BencEntity* ClusterID::FindText(const BencodedDict& dict) {
  // Static, so the returned pointer stays valid after the call.
  static const BencEntity kEmpty(BENC_STR);
  const BencEntity* value = dict.Find(kTextKey);
  if (value == nullptr) return nullptr;
  return value->IsString() ? value : &kEmpty;
}

}  // namespace Scaleout
