#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

// One listed object, or a common prefix (empty etag).
struct S3ListObjectsEntry {
  std::string key;
  std::string etag;
  // -1 when the service's time does not parse, and for prefixes.
  int64_t last_modified = -1;
  uint64_t size = 0;
};

class S3ListObjectsResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // The objects of each page, then its common prefixes.
  std::vector<S3ListObjectsEntry> entries;
  // Empty once the listing is complete.
  std::string next_marker;
};

// The keys of the bucket under a prefix, one page (1 to 1000 keys) or, with
// page size -1, every page gathered in one run of the connection. Version 1
// of the operation ("marker") except for endpoints in S3ListV2Endpoints. An
// undelimited version-1 page names no next marker and goes on from its last
// key (one without a key fails, its endpoint staying in version 1); an
// endpoint whose truncated delimited page has no next marker joins that set
// and the listing starts again in version 2 at once. A truncated page without
// a marker that moves on fails: asking again would bring the same page for
// ever.
class S3ListObjectsRequest : public S3Request {
 public:
  S3ListObjectsRequest(const std::string& prefix, int32_t pageSize,
                       const std::string& delimiterText, const std::string& startMarker);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;

  int32_t max_keys;
  std::string delimiter;
  std::string last_endpoint;
  std::string marker_param = "marker";
  std::string next_marker_element = "NextMarker";
  std::string start_marker;
  S3ListObjectsResponse result;

 private:
  // The query key the start marker goes in: after a switch to version 2, a
  // marker taken from a version-1 page is a key, sent as "start-after".
  std::string StartMarkerParam() const;
  bool Truncated(const std::string& next, const std::string& body);

  bool sentVersion1_ = false;
  bool switched_ = false;
};
