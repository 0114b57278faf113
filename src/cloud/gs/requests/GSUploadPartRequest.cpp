#include "cloud/gs/requests/GSUploadPartRequest.h"

#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

GSUploadPartRequest::GSUploadPartRequest(std::string objectPath, uint64_t partNumber,
                                         const std::string& uploadId, ByteVector partBody)
    : GSRequest(std::move(objectPath)), body(std::move(partBody)), part_number(partNumber) {
  if (partNumber < 1 || partNumber > 10000) ASSERT_FATAL();
  AddQueryParam("partNumber", std::to_string(partNumber));
  AddQueryParam("uploadId", uploadId);
}

HttpRequest GSUploadPartRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(body), credentials);
}

bool GSUploadPartRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSUploadPartResponse reply(answer);
  if (!reply.IsError()) {
    reply.part.part_number = part_number;
    reply.part.size = body.size();
    std::string etag = answer.GetHeader("ETag");
    if (etag.size() > 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
    reply.part.etag = std::move(etag);
  }
  response = std::move(reply);
  return true;
}
