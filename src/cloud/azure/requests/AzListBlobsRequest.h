#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"
#include "cloud/util/CloudEnumeration.h"

// One listed blob, or one folded prefix (its name without the delimiter).
struct AzBlobInfo {
  std::string name;
  std::string etag;
  int64_t last_modified = -1;
  uint64_t size = 0;
  // Null when the blob was listed without metadata; copies share the list.
  std::shared_ptr<const AzMetadataPairs> metadata;
  bool is_prefix = false;
};

class AzListBlobsResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  // Each page's blobs, then its prefixes, page after page.
  std::vector<AzBlobInfo> blobs;
  std::string next_marker;
};

// The blobs of the credentials' container under a prefix: one page (1 to
// 999 entries, or 1000 for the service's own page size) or, with -1, every
// page in one run of the connection. include: 1 copy, 2 metadata, 4
// deleted, 8 uncommitted blobs, 16 snapshots.
//
// A page that does not parse, has no "EnumerationResults", or a Blob
// without Name or Properties (a prefix without Name) fails the listing, as
// does a -1 listing whose pages CloudEnumeration ends (a marker sent
// before would bring the same pages for ever).
class AzListBlobsRequest : public AzRequest {
 public:
  static constexpr int32_t kIncludeCopy = 1;
  static constexpr int32_t kIncludeMetadata = 2;
  static constexpr int32_t kIncludeDeleted = 4;
  static constexpr int32_t kIncludeUncommitted = 8;
  static constexpr int32_t kIncludeSnapshots = 16;

  AzListBlobsRequest(const std::string& prefix, int32_t maxResults, const std::string& delimiter,
                     const std::string& marker, int32_t include);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  // A retry lists from the page the request was made for again.
  void Reset() override;

  int32_t max_results;
  std::string delimiter;
  AzListBlobsResponse response;

 private:
  void FailPage(const std::string& message);

  // The marker given at construction, and the enumeration of a -1
  // listing's pages from it.
  std::string prefix_;
  std::string startMarker_;
  CloudEnumeration pages_;
};
