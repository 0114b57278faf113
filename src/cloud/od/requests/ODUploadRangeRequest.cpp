#include "cloud/od/requests/ODUploadRangeRequest.h"

#include "net/http/HttpIncomingMessage.h"

ODUploadRangeResponse::ODUploadRangeResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  const int32_t status = response.GetStatusCode();
  completed = !IsError() && (status == 200 || status == 201);
}

ODUploadRangeRequest::ODUploadRangeRequest(const std::string& url, int64_t offset,
                                           ByteVector&& data, int64_t totalSize)
    : ODPreAuthRequest(url), data_(std::move(data)) {
  range_offset = static_cast<uint64_t>(offset);
  range_length = data_.size();
  total_size = totalSize;
}

ODUploadRangeRequest::ODUploadRangeRequest(const std::string& url, int64_t offset,
                                           std::span<const uint8_t> borrowed, int64_t totalSize)
    : ODPreAuthRequest(url), borrowed_(borrowed) {
  range_offset = static_cast<uint64_t>(offset);
  range_length = borrowed_.size();
  total_size = totalSize;
}

HttpRequest ODUploadRangeRequest::MakePreAuthHttpRequest() {
  ByteVector body = borrowed_.data() != nullptr ? ByteVector(borrowed_.data(), borrowed_.size())
                                                : ByteVector(data_.data(), data_.size());
  return BuildPreAuthHttpRequest(HttpRequestType::PUT, std::move(body),
                                 HttpContentType::OCTET_STREAM);
}

void ODUploadRangeRequest::ApplyRange(HttpRequest& request) const {
  if (static_cast<int64_t>(range_offset) == -1) {
    request.headers.Remove("Content-Range");
    return;
  }
  std::string text = "bytes " + std::to_string(range_offset) + "-" +
                     std::to_string(range_offset + range_length - 1);
  if (total_size != -1) {
    text += '/';
    text += std::to_string(total_size);
  }
  request.headers.Set("Content-Range", text);
}

bool ODUploadRangeRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODUploadRangeResponse(response);
  return true;
}
