#include "cloud/od/requests/ODDownloadRequest.h"

#include "cloud/util/CloudConnection.h"
#include "net/http/HttpIncomingMessage.h"

ODDownloadResponse::ODDownloadResponse(const HttpServerResponse& response) : ODResponse(response) {
  if (!IsError()) data = response.GetBody();
}

ODDownloadRequest::ODDownloadRequest(const std::string& url, int64_t offset, int64_t length)
    : ODPreAuthRequest(url) {
  range_offset = static_cast<uint64_t>(offset);
  range_length = static_cast<uint64_t>(length);
}

HttpRequest ODDownloadRequest::MakePreAuthHttpRequest() {
  HttpRequest request =
      BuildPreAuthHttpRequest(HttpRequestType::GET, ByteVector(), HttpContentType::NONE);
  CloudConnectionDetail::MarkDataRead(request);
  return request;
}

bool ODDownloadRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODDownloadResponse(response);
  return true;
}
