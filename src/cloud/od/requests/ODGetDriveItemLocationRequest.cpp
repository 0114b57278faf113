#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"

#include "net/http/HttpIncomingMessage.h"

ODGetDriveItemLocationResponse::ODGetDriveItemLocationResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (response.GetStatusCode() == 302 || !CloudResponse::IsError()) {
    location = response.GetHeader("Location");
  }
}

bool ODGetDriveItemLocationResponse::IsError() const {
  if (error.http_code == 302 && error.system_error == 0 &&
      (error.sync_error == SE_NO_ERROR || error.sync_error == SE_FS_CLOUD_ERROR)) {
    return false;
  }
  return CloudResponse::IsError();
}

ODGetDriveItemLocationRequest::ODGetDriveItemLocationRequest(const std::string& itemPath)
    : ODRequest(itemPath, "content") {}

HttpRequest ODGetDriveItemLocationRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials, HttpContentType::NONE);
}

bool ODGetDriveItemLocationRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODGetDriveItemLocationResponse(response);
  return true;
}
