#pragma once

#include <cstdint>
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
  HttpRequest MakePreAuthHttpRequest() override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void ApplyRange(HttpRequest& request) const override;

  ODUploadRangeResponse result;

 private:
  ByteVector data_;
};
