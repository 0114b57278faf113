/*
 * Probes a bucket with HEAD; such a reply has no body, so result is filled from the status and the
 * Server header alone.
 */
#include "cloud/s3/requests/S3HeadBucketRequest.h"

#include "net/http/HttpIncomingMessage.h"

HttpRequest S3HeadBucketRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

bool S3HeadBucketRequest::ProcessResponse(const HttpServerResponse& response) {
  S3HeadBucketResponse reply(response);
  reply.server = response.GetHeader("Server");
  result = std::move(reply);
  return true;
}
