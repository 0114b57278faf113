#include "cloud/od/requests/ODGetAccessTokenRequest.h"

#include "cloud/od/ODCredentials.h"
#include "cloud/util/CloudEndpoints.h"
#include "logging/DebugOptions.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"
#include "util/UrlUtil.h"

ODGetAccessTokenResponse::ODGetAccessTokenResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  const BencodedDict& object = document.AsDict();
  access_token = object.GetStringRef("access_token");
  const BencEntity* expires = object.Find("expires_in");
  lifetime = expires != nullptr && expires->IsInteger() ? expires->GetInt64(0) : 0;
}

ODGetAccessTokenRequest::ODGetAccessTokenRequest() : ODRequest(std::string(), std::string()) {
  hide_response_body = true;
  send_token = false;
}

bool ODGetAccessTokenRequest::IsTenantAllowed(const std::string& tenant) {
  if (tenant.empty()) return false;
  for (const char c : tenant) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  // "." and ".." would name another path of the host.
  return tenant != "." && tenant != "..";
}

std::string ODGetAccessTokenRequest::LoginHost() {
  const DebugOptions* options = DebugOptions::Get();
  const std::string replaced = options != nullptr ? options->GetOdLoginServer() : std::string();
  return replaced.empty() ? std::string(CloudEndpoints::kMicrosoftLogin) : replaced;
}

std::pair<std::string, std::string> ODGetAccessTokenRequest::BuildUrl(
    const ODCredentials& credentials) const {
  // A refused tenant leaves a URL without one, which the caller never sends.
  const std::string tenant =
      IsTenantAllowed(credentials.tenant_id) ? credentials.tenant_id : std::string();
  const std::string url = "https://" + LoginHost() + "/" + tenant + "/oauth2/v2.0/token";
  return {url, url};
}

std::string ODGetAccessTokenRequest::BuildBody(const ODCredentials& credentials) {
  const std::string scope = std::string("https://") + CloudEndpoints::kMicrosoftGraphHost +
                            "/.default";
  return "client_id=" + UrlEncode(credentials.client_id) +
         "&client_secret=" + UrlEncode(credentials.client_secret.Text()) +
         "&scope=" + UrlEncode(scope) + "&grant_type=client_credentials";
}

HttpRequest ODGetAccessTokenRequest::MakeHttpRequest(const ODCredentials& credentials) {
  std::string body = BuildBody(credentials);
  HttpRequest request = BuildHttpRequest(HttpRequestType::POST, ODJson::ToBody(body), credentials,
                                         HttpContentType::FORM);
  Secrets::WipeMemory(body.data(), body.size());
  return request;
}

bool ODGetAccessTokenRequest::ProcessResponse(const HttpServerResponse& response) {
  result = ODGetAccessTokenResponse(response);
  return true;
}

void ODGetAccessTokenRequest::Reset() {
  result = ODGetAccessTokenResponse();
}
