#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudFSMetaImpl.h"

// A file's attributes as S3 user metadata: the pairs an object carries as
// "x-amz-meta-" headers (names without the prefix, lower-case), within the
// service's 2048-byte budget.
class S3FSMetaImpl : public CloudFSMetaImpl {
 public:
  // The budget counts each pair's key, value and the 11 bytes of the prefix.
  static constexpr size_t kMetadataBudget = 2048;
  static constexpr size_t kPrefixLength = 11;

  S3FSMetaImpl() : CloudFSMetaImpl(kLimits) {}
  S3FSMetaImpl(const Attributes& attributes, const ShareContext& share)
      : CloudFSMetaImpl(kLimits, attributes, share) {}
  // Aliases of other tools are mapped to the agent's names.
  explicit S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  static constexpr Limits kLimits = {kMetadataBudget, kPrefixLength, "S3"};
};
