#pragma once

#include <cstdint>
#include <string>

// One part of a multipart upload.
struct S3PartInfo {
  // From 1.
  uint64_t part_number = 0;
  uint64_t size = 0;
  // Unquoted from UploadPart and UploadPartCopy; as listed (quoted) from
  // ListParts.
  std::string etag;
};
