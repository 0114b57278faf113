#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzCopyBlobResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  int64_t last_modified = -1;
  std::string etag;
};

// A server-side copy of a blob of the same account; a copy the service has
// not finished within the call ("x-ms-copy-status" other than "success")
// is a failure carrying that status.
class AzCopyBlobRequest : public AzRequest {
 public:
  AzCopyBlobRequest(std::string destinationPath, std::string sourcePath);
  AzCopyBlobRequest(std::string destinationPath, std::string sourcePath,
                    const AzMetadataMap& metadata);
  // Only while the source is unmodified since sourceTime.
  AzCopyBlobRequest(std::string destinationPath, std::string sourcePath,
                    const AzMetadataMap& metadata, int64_t sourceTime);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzCopyBlobResponse response;
  std::string source_path;
  // The source's container; empty: the credentials' own.
  std::string source_container;
};
