/*
 * Reads an object, or a range of it, into memory: the constructor records the range,
 * MakeHttpRequest marks the built GET as a data read, and ProcessResponse moves status and bytes
 * into result together.
 */
#include "cloud/s3/requests/S3GetObjectRequest.h"

#include "cloud/util/CloudConnection.h"
#include "net/http/HttpIncomingMessage.h"

S3GetObjectRequest::S3GetObjectRequest(std::string objectPath, int64_t first, int64_t length)
    : S3Request(std::move(objectPath)) {
  // These fields belong to the base class, so the initializer list cannot set them.
  range_start = first;
  range_length = length;
}

HttpRequest S3GetObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
  HttpRequest request = BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  CloudConnectionDetail::MarkDataRead(request);
  return request;
}

bool S3GetObjectRequest::ProcessResponse(const HttpServerResponse& response) {
  S3GetObjectResponse reply(response);
  // The connection hands the reply over read-only: one copy of the bytes.
  reply.body = response.GetBody();
  result = std::move(reply);
  return true;
}
