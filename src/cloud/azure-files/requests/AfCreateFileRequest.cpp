#include "cloud/azure-files/requests/AfCreateFileRequest.h"

#include "net/http/HttpIncomingMessage.h"

AfCreateFileRequest::AfCreateFileRequest(std::string objectPath, int32_t kind,
                                         uint64_t contentLength, int64_t lastWriteTime,
                                         int64_t creationTime)
    : AfRequest(std::move(objectPath)) {
  if (kind == 2) {
    AddQueryParam("restype", "directory");
  } else {
    SetHeader("x-ms-content-length", contentLength);
    SetHeader("x-ms-type", "file");
  }
  SetTimeHeader("x-ms-file-last-write-time", lastWriteTime);
  SetTimeHeader("x-ms-file-creation-time", creationTime);
  SetHeader("x-ms-file-permission", "inherit");
  SetHeader("x-ms-file-attributes", "None");
}

HttpRequest AfCreateFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AfCreateFileRequest::ProcessResponse(const HttpServerResponse& response) {
  AfCreateFileResponse reply(response);
  if (!reply.IsError()) {
    reply.last_write_time = AfFileWire::ParseIsoTime(response.GetHeader("x-ms-file-last-write-time"));
    reply.creation_time = AfFileWire::ParseIsoTime(response.GetHeader("x-ms-file-creation-time"));
  }
  result = std::move(reply);
  return true;
}
