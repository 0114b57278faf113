#include "cloud/gs/requests/GSAbortMultipartUploadRequest.h"

#include "cloud/gs/GSCredentials.h"
#include "net/http/HttpIncomingMessage.h"

GSAbortMultipartUploadRequest::GSAbortMultipartUploadRequest(std::string objectPath,
                                                             const std::string& uploadId)
    : GSRequest(std::move(objectPath)) {
  AddQueryParam("uploadId", uploadId);
}

HttpRequest GSAbortMultipartUploadRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool GSAbortMultipartUploadRequest::ProcessResponse(const HttpServerResponse& answer) {
  response = GSAbortMultipartUploadResponse(answer);
  return true;
}
