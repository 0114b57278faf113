#include "cloud/gs/requests/GSDeleteBucketRequest.h"

#include "cloud/gs/GSCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

GSDeleteBucketRequest::GSDeleteBucketRequest() : GSRequest(std::string()) {}

HttpRequest GSDeleteBucketRequest::MakeHttpRequest(const GSCredentials& credentials) {
  // Without a bucket this goes to the service root, which refuses it.
  if (credentials.bucket.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool GSDeleteBucketRequest::ProcessResponse(const HttpServerResponse& answer) {
  response = GSDeleteBucketResponse(answer);
  return true;
}
