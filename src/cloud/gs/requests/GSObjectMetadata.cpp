#include "cloud/gs/requests/GSObjectMetadata.h"

#include <cstring>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/util/CloudUtil.h"
#include "net/http/HttpIncomingMessage.h"

namespace GSObjectMetadata {

void SetHeaders(GSRequest& request, const CloudMetadataMap& metadata) {
  for (const auto& [name, value] : metadata) request.SetHeader(kAmzPrefix + name, value);
}

GSMetadataList Read(const HttpServerResponse& response) {
  GSMetadataList pairs;
  for (const auto& [name, value] : response.GetHeaders().Fields()) {
    const std::string lower = CloudUtil::ToLower(name);
    std::string rest;
    if (lower.rfind(kGoogPrefix, 0) == 0) {
      rest = lower.substr(strlen(kGoogPrefix));
    } else if (lower.rfind(kAmzPrefix, 0) == 0) {
      rest = lower.substr(strlen(kAmzPrefix));
    }
    if (!rest.empty()) pairs.emplace_back(std::move(rest), value);
  }
  return pairs;
}

}  // namespace GSObjectMetadata
