#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/FSMetaImplBase.h"

// A file's attributes as a cloud object's user metadata, the mapping the S3
// and Azure Blob back-ends share: "ctime", "mtime", "mode" and "vqzhash"
// (hexadecimal hash, "-", piece count) in decimal, and the names of a POSIX
// or security-descriptor ACL ("uid", "gid", "un", "gn", "usid", "gsid",
// "sddl"), within the service's budget. Owner and group names and security
// texts are kept percent-encoded: raw, a non-ASCII or CR/LF byte would
// break the request's signature or its head. Used by one thread at a time.
class CloudFSMetaImpl : public FSMetaImplBase {
 public:
  struct Limits {
    // The most that the pairs' names, values and prefixes may total.
    size_t budget;
    // What each stored pair adds to its name and value.
    size_t prefixLength;
    // The service's name in log lines.
    const char* service;
  };

  std::string ToDebugString() const override;
  std::optional<std::string> GetString(const std::string& key, bool decode) const override;
  std::optional<uint64_t> GetNumber(const std::string& key) const override;
  ByteVector GetHexBytes(const std::string& key) const override;
  // False, changing nothing, when the pair would break the budget; a pair
  // it replaces counts with its old value.
  bool SetString(const std::string& key, const std::string& value, bool encode) override;
  bool Remove(const std::string& key) override;
  const std::map<std::string, std::string>& GetValues() const override { return values_; }
  Attributes GetAttributes(const ShareContext& share) const override;
  uint32_t GetFileTypeBits() const override;

 protected:
  explicit CloudFSMetaImpl(const Limits& limits);
  // The attributes' pairs; an ACL whose "perm" disagrees with the mode, or
  // of a kind the mapping keeps nothing of, is logged and left out.
  CloudFSMetaImpl(const Limits& limits, const Attributes& attributes, const ShareContext& share);
  // Pairs as an object's headers gave them: the names aliases lists mapped,
  // the first of a name kept, an empty name skipped.
  CloudFSMetaImpl(const Limits& limits,
                  const std::vector<std::pair<std::string, std::string>>& pairs,
                  const std::map<std::string, std::string>* aliases);

 private:
  void AddAclPairs(const Attributes& attributes, const ShareContext& share);

  Limits limits_;
  std::map<std::string, std::string> values_;
};
