#include "cloud/azure-files/requests/AfCreateShareRequest.h"

#include <string>

#include "cloud/azure-files/AfCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

AfCreateShareRequest::AfCreateShareRequest() : AfRequest(std::string()) {
  AddQueryParam("restype", "share");
}

HttpRequest AfCreateShareRequest::MakeHttpRequest(const AfCredentials& credentials) {
  if (credentials.container.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AfCreateShareRequest::ProcessResponse(const HttpServerResponse& response) {
  result = AfCreateShareResponse(response);
  return true;
}
