#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODSetDriveItemMetadataResponse::ODSetDriveItemMetadataResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  item = ODJson::ReadDriveItem(ODJson::ParseObject(response).AsDict());
}

ODSetDriveItemMetadataRequest::ODSetDriveItemMetadataRequest(const std::string& itemPath,
                                                             int64_t mtime, int64_t ctime)
    : ODRequest(itemPath, std::string()), mtime_(mtime), ctime_(ctime) {}

std::string ODSetDriveItemMetadataRequest::BuildBody() const {
  BencEntity body(BENC_DICT);
  ODJson::InsertFileSystemInfo(body.AsDict(), mtime_, ctime_);
  return body.ToJson();
}

HttpRequest ODSetDriveItemMetadataRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PATCH, ODJson::ToBody(BuildBody()), credentials,
                          HttpContentType::JSON);
}

bool ODSetDriveItemMetadataRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODSetDriveItemMetadataResponse(response);
  return true;
}
