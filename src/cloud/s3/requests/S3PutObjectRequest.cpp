#include "cloud/s3/requests/S3PutObjectRequest.h"

#include "cloud/azure-files/AfStringUtil.h"
#include "net/http/HttpIncomingMessage.h"

S3PutObjectRequest::S3PutObjectRequest(std::string objectPath, ByteVector objectBody)
    : S3Request(std::move(objectPath)),
      body(std::make_shared<const ByteVector>(std::move(objectBody))) {}

S3PutObjectRequest::S3PutObjectRequest(std::string objectPath, ByteVector objectBody,
                                       const S3MetadataMap& metadata)
    : S3PutObjectRequest(std::move(objectPath), std::move(objectBody)) {
  S3ObjectMetadata::SetHeaders(*this, metadata);
}

HttpRequest S3PutObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, body, credentials);
}

bool S3PutObjectRequest::ProcessResponse(const HttpServerResponse& response) {
  S3PutObjectResponse reply(response);
  reply.etag = Trim(response.GetHeader("ETag"), "\"");
  result = std::move(reply);
  return true;
}
