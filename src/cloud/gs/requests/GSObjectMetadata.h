#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudMetadata.h"

class GSRequest;
class HttpServerResponse;

using GSMetadataList = std::vector<std::pair<std::string, std::string>>;

namespace GSObjectMetadata {

inline constexpr const char* kGoogPrefix = "x-goog-meta-";
inline constexpr const char* kAmzPrefix = "x-amz-meta-";

// One "x-amz-meta-" header per entry, the value as given.
void SetHeaders(GSRequest& request, const CloudMetadataMap& metadata);
// The reply's "x-goog-meta-" and "x-amz-meta-" headers in the header
// table's order. HTTP header names carry no case, so the prefixes are
// matched and the names returned in lower case; a header of the bare
// prefix gives nothing.
GSMetadataList Read(const HttpServerResponse& response);

}  // namespace GSObjectMetadata
