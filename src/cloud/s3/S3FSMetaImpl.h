#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/FSMetaImplBase.h"

// A file's attributes as S3 user metadata: the pairs an object carries as
// "x-amz-meta-" headers (names without the prefix, lower-case), within the
// service's 2048-byte budget. Owner and group names and security texts are
// kept percent-encoded: raw, a non-ASCII or CR/LF byte would break the
// request's signature or its head. Used by one thread at a time.
class S3FSMetaImpl : public FSMetaImplBase {
 public:
  // The budget counts each pair's key, value and the 11 bytes of the prefix.
  static constexpr size_t kMetadataBudget = 2048;
  static constexpr size_t kPrefixLength = 11;

  S3FSMetaImpl() = default;
  // The attributes' pairs; an ACL whose "perm" disagrees with the mode, or
  // of a kind S3 keeps nothing of, is logged and left out.
  S3FSMetaImpl(const Attributes& attributes, const ShareContext& share);
  // Pairs as an object's headers gave them: aliases of other tools mapped,
  // the first of a key kept, an empty name skipped.
  explicit S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& pairs);

  std::string ToDebugString() const override;
  std::optional<std::string> GetString(const std::string& key, bool decode) const override;
  std::optional<uint64_t> GetNumber(const std::string& key) const override;
  ByteVector GetHexBytes(const std::string& key) const override;
  // False, changing nothing, when the pair would break the budget.
  bool SetString(const std::string& key, const std::string& value, bool encode) override;
  bool Remove(const std::string& key) override;
  const std::map<std::string, std::string>& GetValues() const override { return values_; }
  Attributes GetAttributes(const ShareContext& share) const override;
  uint32_t GetFileTypeBits() const override;

 private:
  void AddAclPairs(const Attributes& attributes, const ShareContext& share);

  std::map<std::string, std::string> values_;
};
