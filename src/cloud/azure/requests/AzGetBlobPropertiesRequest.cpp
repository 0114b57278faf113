#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"

#include <algorithm>
#include <strings.h>
#include <utility>

#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"

namespace {

constexpr const char kMetaPrefix[] = "x-ms-meta-";
constexpr size_t kMetaPrefixLength = sizeof(kMetaPrefix) - 1;

}  // namespace

AzGetBlobPropertiesRequest::AzGetBlobPropertiesRequest(std::string blobPath)
    : AzRequest(std::move(blobPath)) {}

HttpRequest AzGetBlobPropertiesRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

AzMetadataPairs AzGetBlobPropertiesRequest::ReadMetadata(const HttpServerResponse& reply) {
  AzMetadataPairs pairs;
  for (const auto& [name, value] : reply.GetHeaders().Fields()) {
    if (name.size() <= kMetaPrefixLength ||
        strncasecmp(name.c_str(), kMetaPrefix, kMetaPrefixLength) != 0) {
      continue;
    }
    pairs.emplace_back(name.substr(kMetaPrefixLength), value);
  }
  // The header table has no order of its own.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

bool AzGetBlobPropertiesRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzGetBlobPropertiesResponse outcome(reply);
  uint64_t length = 0;
  if (ParseUInt64(reply.GetHeader("Content-Length").c_str(), &length) == kParseNumberOk) {
    outcome.size = length;
  }
  if (!outcome.IsError()) {
    outcome.etag = AzResponse::ReadEtag(reply);
    outcome.content_md5 = AzResponse::ReadDigest(reply, "Content-MD5");
    outcome.last_modified = AzResponse::ReadTime(reply.GetHeader("Last-Modified"));
    outcome.metadata = ReadMetadata(reply);
  }
  response = std::move(outcome);
  return true;
}
