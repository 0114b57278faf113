#include "cloud/azure-files/requests/AfGetFileRequest.h"

#include "cloud/util/CloudConnection.h"
#include "net/http/HttpIncomingMessage.h"

AfGetFileRequest::AfGetFileRequest(std::string objectPath, uint64_t offset, uint64_t length)
    : AfRequest(std::move(objectPath)) {
  range_offset = offset;
  range_length = length;
}

HttpRequest AfGetFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
  HttpRequest request = BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  CloudConnectionDetail::MarkDataRead(request);
  return request;
}

bool AfGetFileRequest::ProcessResponse(const HttpServerResponse& response) {
  AfGetFileResponse reply(response);
  reply.data = response.GetBody();
  if (!reply.IsError()) {
    reply.last_write_time =
        AfFileWire::ParseIsoTime(response.GetHeader("x-ms-file-last-write-time"));
    reply.creation_time = AfFileWire::ParseIsoTime(response.GetHeader("x-ms-file-creation-time"));
  }
  result = std::move(reply);
  return true;
}
