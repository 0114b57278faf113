#include "cloud/od/requests/ODPutDriveItemRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODPutDriveItemResponse::ODPutDriveItemResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (!IsError()) item = ODJson::ReadDriveItem(ODJson::ParseObject(response).AsDict());
}

ODPutDriveItemRequest::ODPutDriveItemRequest(const std::string& itemPath, ByteVector&& content)
    : ODRequest(itemPath, "content"), content_(std::move(content)) {
  AddQueryParam("@microsoft.graph.conflictBehavior", "replace");
}

HttpRequest ODPutDriveItemRequest::MakeHttpRequest(const ODCredentials& credentials) {
  // A copy: the content stays for a retry.
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(content_.data(), content_.size()),
                          credentials, HttpContentType::OCTET_STREAM);
}

bool ODPutDriveItemRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODPutDriveItemResponse(response);
  return true;
}
