#include "cloud/od/requests/ODCopyDriveItemRequest.h"

#include "cloud/od/ODCredentials.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODCopyDriveItemResponse::ODCopyDriveItemResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (!IsError()) monitor_url = response.GetHeader("Location");
}

ODCopyDriveItemRequest::ODCopyDriveItemRequest(const std::string& sourcePath,
                                               std::string parentPath, std::string newName)
    : ODRequest(sourcePath, "copy"),
      parent_path_(std::move(parentPath)),
      new_name_(std::move(newName)) {}

std::string ODCopyDriveItemRequest::BuildBody(const ODCredentials& credentials) const {
  BencEntity body(BENC_DICT);
  BencodedDict& dict = body.AsDict();
  BencodedDict& parent = dict.InsertDict("parentReference")->AsDict();
  parent.InsertString("driveId", credentials.drive_id);
  parent.InsertUtf8String("path", parent_path_);
  if (!new_name_.empty()) dict.InsertUtf8String("name", new_name_);
  return body.ToJson();
}

HttpRequest ODCopyDriveItemRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, ODJson::ToBody(BuildBody(credentials)),
                          credentials, HttpContentType::JSON);
}

bool ODCopyDriveItemRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODCopyDriveItemResponse(response);
  return true;
}
