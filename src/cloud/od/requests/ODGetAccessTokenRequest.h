#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cloud/od/requests/ODRequest.h"

class ODGetAccessTokenResponse : public ODResponse {
 public:
  ODGetAccessTokenResponse() = default;
  explicit ODGetAccessTokenResponse(const HttpServerResponse& response);
  // A 2xx reply must carry both; without them there is nothing to use.
  bool HasToken() const { return !access_token.empty() && lifetime > 0; }

  std::string access_token;
  // "expires_in": seconds from now; 0 when missing or not a whole number.
  int64_t lifetime = 0;
};

// The client-credentials grant at the tenant's token endpoint of the
// identity platform (the debug option "od_login_server" replaces its host).
// The reply holds the token: its body never reaches the log, and the request
// carries no Graph token of its own.
class ODGetAccessTokenRequest : public ODRequest {
 public:
  ODGetAccessTokenRequest();
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;
  std::pair<std::string, std::string> BuildUrl(const ODCredentials& credentials) const override;
  static std::string BuildBody(const ODCredentials& credentials);
  // A tenant goes into the URL's path only when it is made of letters,
  // digits, "." and "-".
  static bool IsTenantAllowed(const std::string& tenant);
  static std::string LoginHost();

  ODGetAccessTokenResponse result;
};
