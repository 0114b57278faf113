#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "cloud/util/CloudEnumeration.h"

class ODListDrivesResponse : public ODResponse {
 public:
  struct Drive {
    std::string name;
    std::string id;
    int64_t mtime = -1;
    int64_t used = 0;
    int64_t total = 0;
  };

  ODListDrivesResponse() = default;
  explicit ODListDrivesResponse(const HttpServerResponse& response);

  std::list<Drive> drives;
  std::string skip_token;
};

// The drives of the credentials' site (of the service root without a site
// id), every page in one call, through CloudEnumeration.
class ODListDrivesRequest : public ODRequest {
 public:
  ODListDrivesRequest();
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;
  bool UsesSite() const override { return true; }
  bool UsesDrive() const override { return false; }

  ODListDrivesResponse result;

 private:
  CloudEnumeration pages_{"OD", "drives", false};
};
