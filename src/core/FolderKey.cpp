#include "core/FolderKey.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// Four upper-case hexadecimal digits of a big-endian 16-bit number.
void WriteTagHalf(uint8_t high, uint8_t low, uint8_t* out) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", (high << 8) | low);
  std::copy(text, text + 4, out);
}

}  // namespace

FolderKey::FolderKey(std::shared_ptr<SyncSecret> secret, int32_t hashingAlgorithm)
    : secret_(std::move(secret)), hashingAlgorithm_(hashingAlgorithm == 1 ? 1 : 2) {
  tag_ = NoKeyTag();
  if (!secret_) return;
  const ByteVector& shareId = secret_->GetShareId();
  if (shareId.size() >= 3) {
    WriteTagHalf(shareId[shareId.size() - 2], shareId[shareId.size() - 1], tag_.data());
  }
  SetPeerID(peerId_);
}

const ByteVector& FolderKey::NoKeyTag() {
  static const ByteVector kTag(reinterpret_cast<const uint8_t*>("0000:0000"), 9);
  return kTag;
}

void FolderKey::SetPeerID(const PeerID& peerId) {
  peerId_ = peerId;
  WriteTagHalf(peerId_.data()[PeerID::kSize - 2], peerId_.data()[PeerID::kSize - 1],
               tag_.data() + 5);
}

std::shared_ptr<FolderKey> FolderKey::MakeShared(std::shared_ptr<SyncSecret> secret,
                                                 int32_t hashingAlgorithm) {
  if (!secret) return nullptr;
  return std::make_shared<FolderKey>(std::move(secret), hashingAlgorithm);
}

std::shared_ptr<FolderKey> FolderKey::FromSecretString(const Secrets::String& text,
                                                       int32_t hashingAlgorithm) {
  return MakeShared(CreateSyncSecret(text), hashingAlgorithm);
}

std::shared_ptr<FolderKey> FolderKey::CreateWithSecret(const FolderKey& existing,
                                                       std::shared_ptr<SyncSecret> secret) {
  return MakeShared(std::move(secret), existing.hashingAlgorithm_);
}
