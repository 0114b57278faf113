#include "cloud/azure-files/requests/AfCopyFileRequest.h"

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure-files/AfStringUtil.h"
#include "net/http/HttpIncomingMessage.h"

AfCopyFileRequest::AfCopyFileRequest(std::string destinationPath, std::string sourcePath,
                                     std::string sourceShare)
    : AfRequest(std::move(destinationPath)),
      source_path(std::move(sourcePath)),
      source_share(std::move(sourceShare)) {}

HttpRequest AfCopyFileRequest::MakeHttpRequest(const AfCredentials& credentials) {
  AfCredentials source(credentials);
  if (!source_share.empty()) source.container = source_share;
  SetHeader("x-ms-copy-source", BuildUrls(source_path, source).second);
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AfCopyFileRequest::ProcessResponse(const HttpServerResponse& response) {
  AfCopyFileResponse reply(response);
  if (!reply.IsError()) {
    const std::string& status = response.GetHeader("x-ms-copy-status");
    if (status != "success") {
      reply.FailBody("copy not finished, status \"" + status + "\"");
    } else {
      reply.last_modified = AfFileWire::ParseHttpTime(response.GetHeader("Last-Modified"));
      reply.etag = Trim(response.GetHeader("ETag"), "\"");
    }
  }
  result = std::move(reply);
  return true;
}
