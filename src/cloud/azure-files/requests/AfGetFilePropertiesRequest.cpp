#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"

#include "cloud/azure-files/AfStringUtil.h"
#include <cstdint>

#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"

AfGetFilePropertiesRequest::AfGetFilePropertiesRequest(std::string objectPath, int32_t kind)
    : AfRequest(std::move(objectPath)) {
  if (kind == 2) AddQueryParam("restype", "directory");
}

HttpRequest AfGetFilePropertiesRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

bool AfGetFilePropertiesRequest::ProcessResponse(const HttpServerResponse& response) {
  AfGetFilePropertiesResponse reply(response);
  // A chunked answer names no length.
  uint64_t length = 0;
  if (response.GetHeader("Transfer-Encoding").empty() &&
      ParseUInt64(response.GetHeader("Content-Length").c_str(), &length) == kParseNumberOk &&
      length <= static_cast<uint64_t>(INT64_MAX)) {
    reply.size = static_cast<int64_t>(length);
  }
  if (!reply.IsError()) {
    reply.last_write_time = AfFileWire::ParseIsoTime(response.GetHeader("x-ms-file-last-write-time"));
    reply.creation_time = AfFileWire::ParseIsoTime(response.GetHeader("x-ms-file-creation-time"));
    reply.etag = Trim(response.GetHeader("ETag"), "\"");
    reply.file_id = AfFileWire::ParseFileId(response.GetHeader("x-ms-file-id"));
    reply.parent_id = AfFileWire::ParseFileId(response.GetHeader("x-ms-file-parent-id"));
    reply.attributes = AfFileWire::ParseAttributes(response.GetHeader("x-ms-file-attributes"));
  }
  result = std::move(reply);
  return true;
}
