#pragma once

#include <cstdint>
#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"
#include "cloud/util/CloudMetadata.h"

class GSCopyObjectResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  std::string etag;
  // -1: none given or unreadable.
  int64_t last_modified = -1;
};

// A copy on the service of one object of the bucket onto another (or onto
// itself, to rewrite its metadata), in the "x-amz-" header family. With
// metadata the copy's metadata is replaced by it (also when it is empty);
// with a time other than -1 the copy happens only while the source is
// unchanged since then.
class GSCopyObjectRequest : public GSRequest {
 public:
  GSCopyObjectRequest(std::string destination, std::string source);
  GSCopyObjectRequest(std::string destination, std::string source,
                      const CloudMetadataMap& metadata);
  GSCopyObjectRequest(std::string destination, std::string source, const CloudMetadataMap& metadata,
                      int64_t notModifiedSince);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSCopyObjectResponse response;
  std::string copy_source;
};
