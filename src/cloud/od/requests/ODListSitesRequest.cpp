#include "cloud/od/requests/ODListSitesRequest.h"

#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

namespace {

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

ODListSitesResponse::ODListSitesResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  const BencEntity* value = document.AsDict().Find("value");
  // A site id is the service's to make: one not of "host,site,web", or not
  // a service id, is a bad answer for that site, which is skipped, and one
  // line per page says so.
  uint64_t refused = 0;
  std::string firstRefused;
  if (value != nullptr && value->IsList()) {
    for (const BencEntity& element : value->GetVectorUnchecked()) {
      if (!element.IsDict()) continue;
      const BencodedDict& object = element.AsDict();
      const std::string id = object.GetString("id");
      const std::vector<std::string> parts = SplitAtCommas(id);
      if (parts.size() != 3 || !ODJson::IsServiceId(id)) {
        if (refused++ == 0) firstRefused = id;
        continue;
      }
      Site site{object.GetString("name"), object.GetString("displayName"), parts[1]};
      if (!site.name.empty() || !site.display_name.empty()) sites.push_back(std::move(site));
    }
  }
  if (refused != 0) {
    LogMessage(LogCategory::kNetwork,
               "OD sites listing: %Lu sites skipped, their ids are not host,site,web of service "
               "ids (the first "
               "\"%.100U\")",
               refused, firstRefused.c_str());
  }
  skip_token = ODJson::NextSkipToken(document.AsDict());
}

ODListSitesRequest::ODListSitesRequest(int32_t pageSize, const std::string& skipToken)
    : ODRequest(std::string(), "sites"), page_size_(pageSize) {
  if (pageSize > 0) AddQueryParam("$top", std::to_string(pageSize));
  if (!skipToken.empty()) AddQueryParam("$skiptoken", skipToken);
  AddQueryParam("$select", "id,name,displayName");
}

HttpRequest ODListSitesRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials, HttpContentType::NONE);
}

bool ODListSitesRequest::ProcessResponse(const HttpServerResponse& response) {
  ODListSitesResponse page(response);
  if (page.IsError()) {
    result = std::move(page);
    return true;
  }
  if (page_size_ == -1) {
    for (const ODListSitesResponse::Site& site : page.sites) pages_.Key(site.id);
    if (!pages_.EndPage(page.skip_token)) {
      result = ODListSitesResponse();
      result.error = pages_.GetError();
      return true;
    }
  }
  result.sites.splice(result.sites.end(), page.sites);
  result.skip_token = page.skip_token;
  if (result.skip_token.empty() || page_size_ != -1) return true;
  AddQueryParam("$skiptoken", result.skip_token);
  return false;
}

void ODListSitesRequest::Reset() {
  result = ODListSitesResponse();
  if (page_size_ != -1) return;
  std::erase_if(query_params, [](const auto& pair) { return pair.first == "$skiptoken"; });
  pages_ = CloudEnumeration("OD", "sites", false);
}
