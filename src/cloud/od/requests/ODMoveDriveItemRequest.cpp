#include "cloud/od/requests/ODMoveDriveItemRequest.h"

#include "cloud/od/ODCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODMoveDriveItemRequest::ODMoveDriveItemRequest(const std::string& sourcePath,
                                               std::string parentPath, std::string newName)
    : ODRequest(sourcePath, std::string()),
      parent_path_(std::move(parentPath)),
      new_name_(std::move(newName)) {
  if (parent_path_.empty() && new_name_.empty()) ASSERT_FATAL();
}

std::string ODMoveDriveItemRequest::BuildBody(const ODCredentials& credentials) const {
  BencEntity body(BENC_DICT);
  BencodedDict& dict = body.AsDict();
  if (!new_name_.empty()) dict.InsertUtf8String("name", new_name_);
  if (!parent_path_.empty()) {
    BencodedDict& parent = dict.InsertDict("parentReference")->AsDict();
    parent.InsertString("driveId", credentials.drive_id);
    parent.InsertUtf8String("path", parent_path_);
  }
  return body.ToJson();
}

HttpRequest ODMoveDriveItemRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PATCH, ODJson::ToBody(BuildBody(credentials)),
                          credentials, HttpContentType::JSON);
}

bool ODMoveDriveItemRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODMoveDriveItemResponse(response);
  return true;
}
