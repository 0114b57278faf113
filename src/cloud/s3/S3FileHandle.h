#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/S3ObjectStore.h"
#include "cloud/util/ObjectFileHandle.h"

// One file of a folder in an S3 bucket: the shared object-store file, whose
// copies of large objects (and with kCopyInParts, any copy) are made on the
// service in parts (UploadPartCopy) side by side.
class S3FileHandle : public ObjectFileHandle {
 public:
  // Above this, a copy is made in parts.
  static constexpr uint64_t kMaxSingleCopy = 5368709120;
  static constexpr uint64_t kLargeCopyPartSize = 134217728;

  explicit S3FileHandle(const std::string& path) : ObjectFileHandle(S3ObjectStore::kKind, path) {}

  // The part size of a copy in parts of size bytes: 5 MiB (128 MiB above
  // 5 GiB, and always for a rewrite), doubled while it would take more than
  // 10000 parts.
  static uint64_t CopyPartSize(uint64_t size, bool rewrite);

 protected:
  bool CopiesInParts(uint64_t size, uint32_t flags, bool rewrite) const override;
  // A copy of source in parts onto the key; the parts copied by the
  // service side by side. metadata null: none.
  bool CopyInParts(ObjectStore& store, const std::string& sourceKey, uint64_t size, bool rewrite,
                   const MetadataMap* metadata, int64_t conditionTime, ErrorInfo* err) override;
};
