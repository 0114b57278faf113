#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODUploadRangeResponse : public ODResponse {
 public:
  ODUploadRangeResponse() = default;
  explicit ODUploadRangeResponse(const HttpServerResponse& response);
  // 200 or 201: the file is complete and the session over.
  bool completed = false;
};

// PUT of one range of a file to its upload URL, with "Content-Range".
class ODUploadRangeRequest : public ODPreAuthRequest {
 public:
  // totalSize -1: the range carries no total.
  ODUploadRangeRequest(const std::string& url, int64_t offset, ByteVector&& data,
                       int64_t totalSize);
  // The range's bytes borrowed from a caller that keeps them until the
  // request is answered (a blocking request): each attempt copies them once,
  // with no copy of the request's own.
  ODUploadRangeRequest(const std::string& url, int64_t offset,
                       std::span<const uint8_t> borrowed, int64_t totalSize);
  HttpRequest MakePreAuthHttpRequest() override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void ApplyRange(HttpRequest& request) const override;

  ODUploadRangeResponse result;

 private:
  ByteVector data_;
  std::span<const uint8_t> borrowed_;
};
