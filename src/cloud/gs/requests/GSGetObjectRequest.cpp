#include "cloud/gs/requests/GSGetObjectRequest.h"

#include "cloud/util/CloudConnection.h"
#include "net/http/HttpIncomingMessage.h"

GSGetObjectRequest::GSGetObjectRequest(std::string objectPath, int64_t offset, int64_t length)
    : GSRequest(std::move(objectPath)) {
  range_offset = offset;
  range_length = length;
}

HttpRequest GSGetObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
  HttpRequest request = BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  CloudConnectionDetail::MarkDataRead(request);
  return request;
}

bool GSGetObjectRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSGetObjectResponse reply(answer);
  // The connection hands the answer over read-only: one copy of the bytes.
  reply.data = answer.GetBody();
  response = std::move(reply);
  return true;
}
