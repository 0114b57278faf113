#include "cloud/gs/requests/GSCreateBucketRequest.h"

#include "cloud/gs/GSCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

GSCreateBucketRequest::GSCreateBucketRequest() : GSRequest(std::string()) {}

HttpRequest GSCreateBucketRequest::MakeHttpRequest(const GSCredentials& credentials) {
  // Without a bucket this goes to the service root, which refuses it.
  if (credentials.bucket.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool GSCreateBucketRequest::ProcessResponse(const HttpServerResponse& answer) {
  response = GSCreateBucketResponse(answer);
  return true;
}
