#include "cloud/od/requests/ODDeleteDriveItemRequest.h"

#include "net/http/HttpIncomingMessage.h"

HttpRequest ODDeleteDriveItemRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials,
                          HttpContentType::NONE);
}

bool ODDeleteDriveItemRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODDeleteDriveItemResponse(response);
  return true;
}
