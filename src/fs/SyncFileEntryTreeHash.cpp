#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"

std::pair<const uint8_t*, size_t> SyncFileEntry::GetLeafTreeHash(
    const HashProvider& provider) const {
  if (!GetChildren().IsEmpty()) ASSERT_FAILED();
  if (!IsTreeHashCurrent()) {
    const ByteVector& marker = SyncFileEntryTree::GetPendingMarker(provider.GetDigestSize());
    return {marker.data(), marker.size()};
  }
  if (GetParentRaw() == nullptr) return {nullptr, 0};
  return GetOwnTreeHash();
}

ByteVector SyncFileEntry::GetTreeHash(const HashProvider& provider) const {
  if (GetChildren().IsEmpty()) {
    ASSERT_FAILED();
    return GetOwnTreeHashVector();
  }
  if (!IsTreeHashCurrent()) return SyncFileEntryTree::GetPendingMarker(provider.GetDigestSize());
  const auto [childrenHash, childrenLength] = children_->GetHash();
  if (GetParentRaw() == nullptr) return ByteVector(childrenHash, childrenLength);
  const auto [own, ownLength] = GetOwnTreeHash();
  const std::unique_ptr<BaseHash> hasher = provider.CreateTreeHash();
  hasher->Update(own, ownLength).Update(childrenHash, childrenLength);
  ByteVector digest;
  digest.resize(hasher->GetDigestSize());
  if (!hasher->Final(digest.data(), digest.size())) ASSERT_FATAL();
  return digest;
}
