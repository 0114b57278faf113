// A folder key's signatures over file entries.

#include "core/FolderKey.h"
#include "fs/SyncFileEntry.h"

bool FolderKey::SignEntry(SyncFileEntry& entry, const ShareContext& share, int32_t form,
                          bool renew) {
  if (!secret_->HasSigningKey()) return false;
  if (renew) entry.UpdateOTime();
  ByteVector message;
  entry.SerializeSignedMessage(message, share, form);
  const ByteVector signature = secret_->Sign(message);
  if (signature.size() != 64) return false;
  return entry.SetSignature(signature.data());
}

bool FolderKey::VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& share,
                                     int32_t form) const {
  const uint8_t* signature = entry.GetSignature();
  if (signature == nullptr) return false;
  ByteVector message;
  entry.SerializeSignedMessage(message, share, form);
  return secret_->VerifySignature(message, ByteVector(signature, 64));
}
