#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "cloud/util/CloudEnumeration.h"

class ODListSitesResponse : public ODResponse {
 public:
  struct Site {
    std::string name;
    std::string display_name;
    // The middle part of the service's "host,site,web" id.
    std::string id;
  };

  ODListSitesResponse() = default;
  explicit ODListSitesResponse(const HttpServerResponse& response);

  std::list<Site> sites;
  std::string skip_token;
};

// The tenant's sites: one page of pageSize (0: the service's size) with the
// token of the page before, or with -1 every page in one call (a retry then
// starts at the first page), through CloudEnumeration.
class ODListSitesRequest : public ODRequest {
 public:
  ODListSitesRequest(int32_t pageSize, const std::string& skipToken);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;
  bool UsesSite() const override { return false; }
  bool UsesDrive() const override { return false; }

  ODListSitesResponse result;

 private:
  int32_t page_size_;
  CloudEnumeration pages_{"OD", "sites", false};
};
