/*
 * Deletes a bucket with a bodiless PUT-like exchange reduced to its status: MakeHttpRequest
 * asserts that the credentials name a bucket, and ProcessResponse keeps the outcome in result.
 */
#include "cloud/s3/requests/S3DeleteBucketRequest.h"

#include "cloud/s3/S3Credentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

HttpRequest S3DeleteBucketRequest::MakeHttpRequest(const S3Credentials& credentials) {
  if (credentials.bucket.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool S3DeleteBucketRequest::ProcessResponse(const HttpServerResponse& response) {
  result = S3DeleteBucketResponse(response);
  return true;
}
