#include "core/FolderKey.h"

#include <utility>

FolderKey::FolderKey(std::shared_ptr<SyncSecret> secret, int32_t hashingAlgorithm)
    : secret_(std::move(secret)), hashingAlgorithm_(hashingAlgorithm == 1 ? 1 : 2) {}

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
