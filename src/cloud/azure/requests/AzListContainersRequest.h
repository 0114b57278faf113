#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

struct AzContainerInfo {
  std::string name;
  std::string etag;
  int64_t last_modified = -1;
};

class AzListContainersResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  std::list<AzContainerInfo> containers;
  std::string next_marker;
};

// The containers of the credentials' account, paged as blob listings are
// (AzListBlobsRequest); include 1 asks for metadata.
class AzListContainersRequest : public AzRequest {
 public:
  AzListContainersRequest(const std::string& prefix, int32_t maxResults,
                          const std::string& marker, int32_t include);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;

  int32_t max_results;
  AzListContainersResponse response;

 private:
  void FailPage(const std::string& message);

  std::string startMarker_;
  std::string sentMarker_;
};
