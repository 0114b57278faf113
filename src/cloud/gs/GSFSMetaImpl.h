#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudFSMetaImpl.h"

// A file's attributes as Cloud Storage custom metadata: short names
// ("mode", "mtime", "vqzhash", ...) within 8 KiB; the service's reserved
// "goog-reserved-" names are read as their short forms.
class GSFSMetaImpl : public CloudFSMetaImpl {
 public:
  // The budget counts each stored pair's name, value and 11 bytes.
  static constexpr size_t kMetadataBudget = 8192;
  static constexpr size_t kPairOverhead = 11;

  GSFSMetaImpl() : CloudFSMetaImpl(MetadataLayout()) {}
  GSFSMetaImpl(const Attributes& attributes, const ShareContext& share)
      : CloudFSMetaImpl(MetadataLayout(), attributes, share) {}
  explicit GSFSMetaImpl(const std::vector<std::pair<std::string, std::string>>& pairs)
      : CloudFSMetaImpl(MetadataLayout(), pairs) {}

  // Set without encoding.
  bool SetValue(const std::string& name, const std::string& value) {
    return SetString(name, value, false);
  }

 private:
  static Layout MetadataLayout();
};
