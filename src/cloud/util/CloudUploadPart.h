#pragma once

#include <cstdint>
#include <string>

// One part of a multipart upload: what a part reply or a part listing says
// of it, and an element of the completion list.
struct CloudUploadPart {
  // From 1.
  uint64_t part_number = 0;
  uint64_t size = 0;
  // As the service gave it: unquoted from a part reply, as listed (quoted)
  // from a part listing.
  std::string etag;
};
