#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSListObjectsResponse : public GSResponse {
 public:
  struct Entry {
    // A common prefix: without its trailing delimiter, and no etag.
    std::string key;
    std::string etag;
    // -1: unreadable, and for a prefix.
    int64_t mtime = -1;
    uint64_t size = 0;
  };

  using GSResponse::GSResponse;
  // The page's objects, then its common prefixes, each in document order.
  std::vector<Entry> entries;
  // Empty: the last page.
  std::string next_continuation_token;
};

// One page (list-type 2) of the objects and common prefixes under a prefix
// of the credentials' bucket. A page size of -1 pages through the whole
// listing in one request. A truncated page without a new continuation
// token fails: asking again would fetch the same page, and ending there
// would hide the rest of the folder.
class GSListObjectsRequest : public GSRequest {
 public:
  GSListObjectsRequest(const std::string& prefix, int32_t maxKeys, const std::string& delimiter,
                       const std::string& continuationToken);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  // A fresh reply; the query (the caller's token) stays.
  void Reset() override { response = GSListObjectsResponse(); }

  int32_t max_keys;
  std::string delimiter;
  GSListObjectsResponse response;
};
