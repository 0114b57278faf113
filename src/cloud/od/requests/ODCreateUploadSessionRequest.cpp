#include "cloud/od/requests/ODCreateUploadSessionRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODCreateUploadSessionResponse::ODCreateUploadSessionResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  upload_url = document.AsDict().GetString("uploadUrl");
  expiration = ODJson::ParseTime(document.AsDict(), "expirationDateTime");
}

ODCreateUploadSessionRequest::ODCreateUploadSessionRequest(const std::string& itemPath)
    : ODRequest(itemPath, "createUploadSession") {
  // The reply's upload URL is a capability.
  hide_response_body = true;
}

std::string ODCreateUploadSessionRequest::BuildBody() {
  BencEntity body(BENC_DICT);
  body.AsDict().InsertDict("item")->AsDict().InsertString("@microsoft.graph.conflictBehavior",
                                                          "replace");
  return body.ToJson();
}

HttpRequest ODCreateUploadSessionRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, ODJson::ToBody(BuildBody()), credentials,
                          HttpContentType::JSON);
}

bool ODCreateUploadSessionRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODCreateUploadSessionResponse(response);
  return true;
}
