#include "cloud/s3/requests/S3ObjectMetadata.h"

#include <cstring>

#include "cloud/s3/requests/S3Request.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace S3ObjectMetadata {

void SetHeaders(S3Request& request, const S3MetadataMap& metadata) {
  for (const auto& [name, value] : metadata) request.SetHeader(kPrefix + name, value);
}

S3MetadataList Read(const HttpServerResponse& response) {
  S3MetadataList pairs;
  const size_t prefixLength = strlen(kPrefix);
  for (const auto& [name, value] : response.GetHeaders().Fields()) {
    if (name.size() <= prefixLength) continue;
    const std::string lower = Lower(name);
    if (lower.compare(0, prefixLength, kPrefix) != 0) continue;
    pairs.emplace_back(lower.substr(prefixLength), value);
  }
  return pairs;
}

}  // namespace S3ObjectMetadata
