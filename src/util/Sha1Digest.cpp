#include "util/Sha1Digest.h"

#include <memory>

#include "crypto/CryptoFactory.h"

ByteVector Sha1Digest(const ByteVector& bytes) {
  const std::unique_ptr<BaseHash> sha1 = CreateSha1();
  sha1->Update(bytes);
  ByteVector digest;
  digest.resize(sha1->GetDigestSize());
  if (!sha1->Final(digest.data(), digest.size())) digest.clear();
  return digest;
}
