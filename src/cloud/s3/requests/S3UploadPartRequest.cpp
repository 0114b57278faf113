#include "cloud/s3/requests/S3UploadPartRequest.h"

#include "net/http/HttpIncomingMessage.h"

S3UploadPartRequest::S3UploadPartRequest(std::string objectPath, uint64_t partNumber,
                                         const std::string& uploadId, ByteVector partBody)
    : S3Request(std::move(objectPath)),
      body(std::make_shared<const ByteVector>(std::move(partBody))),
      part_number(partNumber),
      size(body->size()) {
  AddQueryParameter("partNumber", std::to_string(static_cast<int32_t>(partNumber)));
  AddQueryParameter("uploadId", uploadId);
}

HttpRequest S3UploadPartRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, body, credentials);
}

bool S3UploadPartRequest::ProcessResponse(const HttpServerResponse& response) {
  S3UploadPartResponse reply(response);
  if (!reply.IsError()) {
    reply.part.part_number = part_number;
    reply.part.size = size;
    std::string etag = response.GetHeader("ETag");
    // Only a quoted tag loses its quotes; "" is a tag of its own.
    if (etag.size() > 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
    reply.part.etag = std::move(etag);
  }
  result = std::move(reply);
  return true;
}
