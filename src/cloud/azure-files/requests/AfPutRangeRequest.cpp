#include "cloud/azure-files/requests/AfPutRangeRequest.h"

#include "net/http/HttpIncomingMessage.h"

AfPutRangeRequest::AfPutRangeRequest(std::string objectPath, uint64_t offset, ByteVector bytes)
    : AfRequest(std::move(objectPath)), data(std::move(bytes)), data_length(data.size()) {
  range_offset = offset;
  range_length = data_length;
  AddQueryParam("comp", "range");
  SetHeader("x-ms-write", "update");
}

HttpRequest AfPutRangeRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, data, credentials);
}

bool AfPutRangeRequest::ProcessResponse(const HttpServerResponse& response) {
  result = AfPutRangeResponse(response);
  return true;
}
