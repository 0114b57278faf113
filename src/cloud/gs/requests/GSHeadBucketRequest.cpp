#include "cloud/gs/requests/GSHeadBucketRequest.h"

#include "cloud/gs/GSCredentials.h"
#include "net/http/HttpIncomingMessage.h"

GSHeadBucketRequest::GSHeadBucketRequest() : GSRequest(std::string()) {}

HttpRequest GSHeadBucketRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

bool GSHeadBucketRequest::ProcessResponse(const HttpServerResponse& answer) {
  response = GSHeadBucketResponse(answer);
  return true;
}
