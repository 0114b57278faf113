#include "cloud/od/requests/ODListDrivesRequest.h"

#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODListDrivesResponse::ODListDrivesResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  const BencEntity* value = document.AsDict().Find("value");
  // As the sites' look-up does: a drive whose id is no service id is
  // skipped, one line a page.
  uint64_t refused = 0;
  if (value != nullptr && value->IsList()) {
    for (const BencEntity& element : value->GetVectorUnchecked()) {
      if (!element.IsDict()) continue;
      const BencodedDict& object = element.AsDict();
      Drive drive;
      drive.name = object.GetString("name");
      drive.id = object.GetString("id");
      if (!ODJson::IsServiceId(drive.id)) {
        ++refused;
        continue;
      }
      drive.mtime = ODJson::ParseTime(object, "lastModifiedDateTime");
      const BencEntity* quota = object.Find("quota");
      if (quota != nullptr && quota->IsDict()) {
        drive.used = quota->AsDict().GetInt64("used", 0);
        drive.total = quota->AsDict().GetInt64("total", 0);
      }
      drives.push_back(std::move(drive));
    }
  }
  if (refused != 0) {
    LogMessage(LogCategory::kNetwork,
               "OD drives listing: %Lu drives skipped, their ids are no service ids", refused);
  }
  skip_token = ODJson::NextSkipToken(document.AsDict());
}

ODListDrivesRequest::ODListDrivesRequest() : ODRequest(std::string(), "drives") {
  AddQueryParam("$select", "id,name,lastModifiedDateTime,quota");
}

HttpRequest ODListDrivesRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials, HttpContentType::NONE);
}

bool ODListDrivesRequest::ProcessResponse(const HttpServerResponse& response) {
  ODListDrivesResponse page(response);
  if (page.IsError()) {
    result = std::move(page);
    return true;
  }
  for (const ODListDrivesResponse::Drive& drive : page.drives) pages_.Key(drive.id);
  if (!pages_.EndPage(page.skip_token)) {
    result = ODListDrivesResponse();
    result.error = pages_.GetError();
    return true;
  }
  result.drives.splice(result.drives.end(), page.drives);
  result.skip_token = page.skip_token;
  if (result.skip_token.empty()) return true;
  AddQueryParam("$skiptoken", result.skip_token);
  return false;
}

void ODListDrivesRequest::Reset() {
  result = ODListDrivesResponse();
  std::erase_if(query_params, [](const auto& pair) { return pair.first == "$skiptoken"; });
  pages_ = CloudEnumeration("OD", "drives", false);
}
