#include "cloud/gs/requests/GSPutObjectRequest.h"

#include "cloud/azure-files/AfStringUtil.h"
#include "net/http/HttpIncomingMessage.h"

GSPutObjectRequest::GSPutObjectRequest(std::string objectPath, ByteVector body)
    : GSRequest(std::move(objectPath)), data(std::move(body)) {}

GSPutObjectRequest::GSPutObjectRequest(std::string objectPath, ByteVector body,
                                       const CloudMetadataMap& metadata)
    : GSPutObjectRequest(std::move(objectPath), std::move(body)) {
  GSObjectMetadata::SetHeaders(*this, metadata);
}

HttpRequest GSPutObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
  header_prefix = kAmzPrefix;
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(data), credentials);
}

bool GSPutObjectRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSPutObjectResponse reply(answer);
  reply.etag = Trim(answer.GetHeader("ETag"), "\"");
  response = std::move(reply);
  return true;
}
