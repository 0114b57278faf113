#include "cloud/od/requests/ODGetCopyingStatusRequest.h"

#include <algorithm>

#include "cloud/util/CloudMetadata.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODGetCopyingStatusResponse::ODGetCopyingStatusResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  const BencodedDict& object = document.AsDict();
  status_text = object.GetString("status");
  status = static_cast<ODCopyingStatus>(ODCopyStatusFromName(status_text));
  const BencEntity* percent = object.Find("percentageComplete");
  if (percent != nullptr) {
    const double value = percent->IsInteger() ? static_cast<double>(percent->GetInt64(0))
                                              : percent->GetDouble(0);
    progress = static_cast<uint8_t>(std::clamp(value, 0.0, 100.0));
  }
}

HttpRequest ODGetCopyingStatusRequest::MakePreAuthHttpRequest() {
  return BuildPreAuthHttpRequest(HttpRequestType::GET, ByteVector(), HttpContentType::NONE);
}

bool ODGetCopyingStatusRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODGetCopyingStatusResponse(response);
  return true;
}
