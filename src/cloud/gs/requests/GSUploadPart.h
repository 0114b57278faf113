#pragma once

#include <cstdint>
#include <string>

// One part of a multipart upload: what a part reply or a listing says of
// it, and an element of the completion list.
struct GSUploadPart {
  uint64_t part_number = 0;
  uint64_t size = 0;
  // As the service gave it: without quotes from a part reply, as listed
  // from a listing.
  std::string etag;
};
