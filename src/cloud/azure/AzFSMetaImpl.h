#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/util/CloudFSMetaImpl.h"

class FSMeta;

// A file's attributes as Azure Blob user metadata: the pairs a blob carries
// as "x-ms-meta-" headers (names without the prefix), within the 8 KiB the
// service allows, each pair counted with the 10 bytes of its prefix.
class AzFSMetaImpl : public CloudFSMetaImpl {
 public:
  static constexpr size_t kMetadataBudget = 8192;
  static constexpr size_t kPrefixLength = 10;

  AzFSMetaImpl() : CloudFSMetaImpl(kLayout) {}
  AzFSMetaImpl(const Attributes& attributes, const ShareContext& share)
      : CloudFSMetaImpl(kLayout, attributes, share) {}
  // Pairs as a reply listed them: the first of a name kept.
  explicit AzFSMetaImpl(const std::vector<std::pair<std::string, std::string>>& pairs)
      : CloudFSMetaImpl(kLayout, pairs) {}

  // The pairs a request sends for meta (none for null or an empty holder).
  static AzMetadataMap MetadataOf(const FSMeta* meta);

 private:
  // No other names are read as aliases of the kept ones.
  static constexpr Layout kLayout = {kMetadataBudget, kPrefixLength, nullptr, "Azure Blob"};
};
