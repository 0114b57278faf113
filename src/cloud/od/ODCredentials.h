#pragma once

#include <cstdint>
#include <string>

#include "crypto/Secrets.h"

// The credentials of a folder in OneDrive through the Microsoft Graph
// endpoint, as the credentials store keeps them, under
// "<tenant>/<site>/<drive>". Never logged: the secrets wipe themselves. A
// value; any thread.
struct ODCredentials {
  static constexpr const char* kDefaultEndpoint = "graph.microsoft.com";
  // Authentication by an application's client id and secret.
  static constexpr int32_t kAuthClientSecret = 1;

  std::string tenant;
  std::string siteKind = "sites";
  std::string endpoint = kDefaultEndpoint;
  std::string apiVersion = "v1.0";
  std::string protocol = "https";
  int32_t authType = kAuthClientSecret;
  std::string clientId;
  Secrets::String clientSecret;
  std::string site;
  std::string drive;

  // A tenant, an endpoint, the client id and secret; a site and a drive when
  // siteAndDriveRequired.
  bool IsValid(bool siteAndDriveRequired) const {
    if (tenant.empty() || endpoint.empty() || clientId.empty() || clientSecret.empty()) {
      return false;
    }
    return !siteAndDriveRequired || (!site.empty() && !drive.empty());
  }
  std::string GetKey() const { return tenant + "/" + site + "/" + drive; }
  bool operator==(const ODCredentials&) const = default;
};
