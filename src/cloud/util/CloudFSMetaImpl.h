#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/FSMetaImplBase.h"

// A file's attributes as an object store's user metadata: the pairs an
// object carries as metadata headers (names without the prefix), within the
// store's budget. Owner and group names and security texts are kept
// percent-encoded: raw, a non-ASCII or CR/LF byte would break the request's
// signature or its head. Used by one thread at a time.
class CloudFSMetaImpl : public FSMetaImplBase {
 public:
  // budget counts each stored pair's name, value and prefixLength bytes,
  // and the new pair's name and value; aliases (or null for none) maps
  // names other tools (or the store itself) write to the short names kept
  // here; tag starts the
  // log lines.
  struct Layout {
    size_t budget;
    size_t prefixLength;
    const std::map<std::string, std::string>* aliases;
    const char* tag;
  };

  explicit CloudFSMetaImpl(const Layout& layout) : layout_(layout) {}
  // The attributes' pairs; an ACL whose "perm" disagrees with the mode, or
  // of a kind the store keeps nothing of, is logged and left out.
  CloudFSMetaImpl(const Layout& layout, const Attributes& attributes, const ShareContext& share);
  // Pairs as an object's headers gave them: aliases mapped, the first of a
  // name kept, an empty name skipped.
  CloudFSMetaImpl(const Layout& layout,
                  const std::vector<std::pair<std::string, std::string>>& pairs);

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

  Layout layout_;
  std::map<std::string, std::string> values_;
};
