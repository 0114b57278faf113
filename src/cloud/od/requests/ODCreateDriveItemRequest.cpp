#include "cloud/od/requests/ODCreateDriveItemRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODCreateDriveItemResponse::ODCreateDriveItemResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (!IsError()) etag = ODJson::ParseObject(response).AsDict().GetString("eTag");
}

ODCreateDriveItemRequest::ODCreateDriveItemRequest(const std::string& parentPath, std::string name,
                                                   int32_t entryType, int64_t mtime,
                                                   int64_t ctime)
    : ODRequest(parentPath, "children"),
      name_(std::move(name)),
      entry_type_(entryType),
      mtime_(mtime),
      ctime_(ctime) {
  // A folder that exists must answer 409 for its handle to see it; replacing
  // it would drop everything inside.
  AddQueryParam("@microsoft.graph.conflictBehavior", entryType == 2 ? "fail" : "replace");
}

std::string ODCreateDriveItemRequest::BuildBody() const {
  BencEntity body(BENC_DICT);
  BencodedDict& dict = body.AsDict();
  dict.InsertUtf8String("name", name_);
  dict.InsertDict(entry_type_ == 2 ? "folder" : "file");
  ODJson::InsertFileSystemInfo(dict, mtime_, ctime_);
  return body.ToJson();
}

HttpRequest ODCreateDriveItemRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, ODJson::ToBody(BuildBody()), credentials,
                          HttpContentType::JSON);
}

bool ODCreateDriveItemRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODCreateDriveItemResponse(response);
  return true;
}
