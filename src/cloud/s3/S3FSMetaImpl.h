#pragma once

#include <cstddef>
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

  S3FSMetaImpl() : CloudFSMetaImpl(MetadataLayout()) {}
  S3FSMetaImpl(const Attributes& attributes, const ShareContext& share)
      : CloudFSMetaImpl(MetadataLayout(), attributes, share) {}
  explicit S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& pairs)
      : CloudFSMetaImpl(MetadataLayout(), pairs) {}

 private:
  static Layout MetadataLayout();
};
