/*
 * Sends a bodiless DELETE for one object path and keeps the reply's outcome; S3 also reports
 * success for a key that does not exist.
 */
#include "cloud/s3/requests/S3DeleteObjectRequest.h"

#include "net/http/HttpIncomingMessage.h"

S3DeleteObjectRequest::S3DeleteObjectRequest(std::string objectPath)
    : S3Request(std::move(objectPath)) {}

HttpRequest S3DeleteObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool S3DeleteObjectRequest::ProcessResponse(const HttpServerResponse& response) {
  result = S3DeleteObjectResponse(response);
  return true;
}
