#include "cloud/od/requests/ODCancelUploadSessionRequest.h"

#include "net/http/HttpIncomingMessage.h"

HttpRequest ODCancelUploadSessionRequest::MakePreAuthHttpRequest() {
  return BuildPreAuthHttpRequest(HttpRequestType::DELETE, ByteVector(), HttpContentType::NONE);
}

bool ODCancelUploadSessionRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODCancelUploadSessionResponse(response);
  return true;
}
