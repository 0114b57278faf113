#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class HttpServerResponse;
class S3Request;

// User metadata as the object requests send and read it: name to value.
using S3MetadataMap = std::map<std::string, std::string>;
using S3MetadataList = std::vector<std::pair<std::string, std::string>>;

namespace S3ObjectMetadata {

inline constexpr const char* kPrefix = "x-amz-meta-";

// One "x-amz-meta-" header per entry, the value as given.
void SetHeaders(S3Request& request, const S3MetadataMap& metadata);
// The reply's "x-amz-meta-" headers, the prefix matched whatever its letter
// case (services differ in how they write it) and the names lower-cased; a
// header of the bare prefix gives nothing.
S3MetadataList Read(const HttpServerResponse& response);

}  // namespace S3ObjectMetadata
