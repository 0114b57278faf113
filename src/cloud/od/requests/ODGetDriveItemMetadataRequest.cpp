#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODGetDriveItemMetadataResponse::ODGetDriveItemMetadataResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  item = ODJson::ReadDriveItem(ODJson::ParseObject(response).AsDict());
}

ODGetDriveItemMetadataRequest::ODGetDriveItemMetadataRequest(const std::string& itemPath)
    : ODRequest(itemPath, std::string()) {
  AddQueryParam("$select", "eTag,name,size,fileSystemInfo,folder,file");
}

HttpRequest ODGetDriveItemMetadataRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials, HttpContentType::NONE);
}

bool ODGetDriveItemMetadataRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODGetDriveItemMetadataResponse(response);
  return true;
}
