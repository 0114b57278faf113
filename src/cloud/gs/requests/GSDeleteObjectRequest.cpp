#include "cloud/gs/requests/GSDeleteObjectRequest.h"

#include "cloud/gs/GSCredentials.h"
#include "net/http/HttpIncomingMessage.h"

GSDeleteObjectRequest::GSDeleteObjectRequest(std::string objectPath)
    : GSRequest(std::move(objectPath)) {}

HttpRequest GSDeleteObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool GSDeleteObjectRequest::ProcessResponse(const HttpServerResponse& answer) {
  response = GSDeleteObjectResponse(answer);
  return true;
}
