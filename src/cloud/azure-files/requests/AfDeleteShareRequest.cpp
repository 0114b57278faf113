#include "cloud/azure-files/requests/AfDeleteShareRequest.h"

#include <string>

#include "cloud/azure-files/AfCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

AfDeleteShareRequest::AfDeleteShareRequest() : AfRequest(std::string()) {
  AddQueryParam("restype", "share");
}

HttpRequest AfDeleteShareRequest::MakeHttpRequest(const AfCredentials& credentials) {
  if (credentials.container.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool AfDeleteShareRequest::ProcessResponse(const HttpServerResponse& response) {
  result = AfDeleteShareResponse(response);
  return true;
}
