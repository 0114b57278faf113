#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"
#include "cloud/util/CloudEnumeration.h"

class AfListFilesResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;

  struct Entry {
    std::string name;
    // 1 file, 2 directory.
    int32_t kind = 1;
    // 0 for a directory.
    int64_t size = 0;
  };
  std::vector<Entry> entries;
  // Empty after the last page.
  std::string next_marker;
};

// List Directories and Files of one directory (empty path: the share's
// root). With a page size of 1-5000 one exchange gives one page and its
// marker; with kAllPages the request follows the markers itself and
// collects the whole directory. Its exchanges are not logged by the HTTP
// client (listings are frequent and large).
class AfListFilesRequest : public AfRequest {
 public:
  static constexpr uint32_t kAllPages = 0xFFFFFFFF;

  // A page size outside 1-5000 and other than kAllPages is a caller's bug
  // (fatal).
  AfListFilesRequest(std::string objectPath, std::string prefix, uint32_t maxResults,
                     std::string marker);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  // In all-pages mode each further page is asked for with its one marker,
  // and the pages pass CloudEnumeration (else a service repeating itself
  // would be listed forever).
  // Forgets what was gathered and the markers this request added; the
  // marker it was made with stays, so a retry reads the page it asked for.
  void Reset() override;

  uint32_t max_results;
  AfListFilesResponse result;

 private:
  std::vector<std::pair<std::string, std::string>> own_parameters_;
  std::string first_marker_;
  // The pages of an all-pages listing.
  CloudEnumeration pages_{"AF", std::string(), false};
};
