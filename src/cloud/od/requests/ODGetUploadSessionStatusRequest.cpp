#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"
#include "util/NumberText.h"

ODGetUploadSessionStatusResponse::ODGetUploadSessionStatusResponse(
    const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  expiration = ODJson::ParseTime(document.AsDict(), "expirationDateTime");
  const BencEntity* ranges = document.AsDict().Find("nextExpectedRanges");
  if (ranges == nullptr || !ranges->IsList()) return;
  for (const BencEntity& element : ranges->GetVectorUnchecked()) {
    next_expected_ranges.push_back(
        ParseRange(element.IsString() ? element.GetStringRef() : std::string()));
  }
}

ODGetUploadSessionStatusResponse::Range ODGetUploadSessionStatusResponse::ParseRange(
    const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string::npos ? std::string::npos
                                                                  : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // The text is the service's: pieces past the second are not read.
  const uint64_t first = ParseDecimalUInt64(pieces[0]);
  const uint64_t last = pieces.size() > 1 ? ParseDecimalUInt64(pieces[1]) : 0;
  return {first, last};
}

HttpRequest ODGetUploadSessionStatusRequest::MakePreAuthHttpRequest() {
  return BuildPreAuthHttpRequest(HttpRequestType::GET, ByteVector(), HttpContentType::NONE);
}

bool ODGetUploadSessionStatusRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODGetUploadSessionStatusResponse(response);
  return true;
}
