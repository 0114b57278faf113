// A folder key's signatures over file entries.

#include "core/FolderKey.h"
#include "fs/SyncFileEntry.h"

bool FolderKey::SignEntry(SyncFileEntry& entry, const ShareContext& share, int32_t form,
                          bool renew) {
  if (!secret_->HasSigningKey()) return false;
  if (renew) entry.UpdateOTime();
  ByteVector message;
  entry.SerializeSignedMessage(message, share, form);
  // Signatures are deterministic: one this key made over the same message
  // is what signing again would give.
  if (signatureMemo_.Holds(form, message, entry.GetSignature())) return true;
  const ByteVector signature = secret_->Sign(message);
  if (signature.size() != 64) return false;
  signaturesMade_.fetch_add(1, std::memory_order_relaxed);
  if (!entry.SetSignature(signature.data())) return false;
  signatureMemo_.Add(form, message, signature.data());
  return true;
}

bool FolderKey::VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& share,
                                     int32_t form) const {
  const uint8_t* signature = entry.GetSignature();
  if (signature == nullptr || !secret_->CanVerify()) return false;
  ByteVector message;
  entry.SerializeSignedMessage(message, share, form);
  if (signatureMemo_.Holds(form, message, signature)) return true;
  if (!secret_->VerifySignature(message, ByteVector(signature, 64))) return false;
  signatureMemo_.Add(form, message, signature);
  return true;
}
