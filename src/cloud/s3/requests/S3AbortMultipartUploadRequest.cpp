/*
 * Asks S3 to drop an unfinished multipart upload, with a bodiless DELETE on the object's key.
 */
#include "cloud/s3/requests/S3AbortMultipartUploadRequest.h"

#include "net/http/HttpIncomingMessage.h"

S3AbortMultipartUploadRequest::S3AbortMultipartUploadRequest(std::string objectPath,
                                                             const std::string& uploadId)
    : S3Request(std::move(objectPath)) {
  // Without this parameter the same DELETE would be aimed at the object itself.
  AddQueryParameter("uploadId", uploadId);
}

HttpRequest S3AbortMultipartUploadRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

// Returns true for every response, so a refusal shows only in result.
bool S3AbortMultipartUploadRequest::ProcessResponse(const HttpServerResponse& response) {
  result = S3AbortMultipartUploadResponse(response);
  return true;
}
