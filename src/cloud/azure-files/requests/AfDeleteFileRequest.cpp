#include "cloud/azure-files/requests/AfDeleteFileRequest.h"

#include "net/http/HttpIncomingMessage.h"

AfDeleteFileRequest::AfDeleteFileRequest(std::string objectPath, int32_t kind)
    : AfRequest(std::move(objectPath)) {
  if (kind == 2) AddQueryParam("restype", "directory");
}

HttpRequest AfDeleteFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool AfDeleteFileRequest::ProcessResponse(const HttpServerResponse& response) {
  result = AfDeleteFileResponse(response);
  return true;
}
