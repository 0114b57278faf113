#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ErrorInfo.h"
#include "crypto/Secrets.h"

class BencodedDict;

// Where a OneDrive folder lives (tenant, site and drive by name on a
// Microsoft Graph endpoint) and how the agent authenticates there: an access
// token given from outside, or the client credentials the provider renews it
// with. The resolved site and drive ids exist only in memory; error is the
// last renewal's failure. Stored under "<tenant>/<site>/<drive>". A value:
// copied into every connection; the store's copies under the store's mutex.
struct ODCredentials {
  static constexpr int32_t kAuthNone = 0;
  static constexpr int32_t kAuthSecret = 1;

  ODCredentials();
  explicit ODCredentials(const BencodedDict& json);
  ODCredentials(const ODCredentials&) = default;
  ODCredentials& operator=(const ODCredentials&) = default;

  // "tenantId", "root" (the site name), "drive", "authType" ("secret"),
  // "accessToken" and "clientSecret" (stored form), "clientId", and
  // "endpoint" and "useSSL" when present.
  void FromJson(const BencodedDict& json);
  // The stored record; "error" holds the bencoded error, its code whole.
  void Serialize(BencodedDict& record) const;
  void Deserialize(const BencodedDict& record);
  void Load(const BencodedDict& record, const std::string& /*name*/) { Deserialize(record); }
  void Save(BencodedDict& record) const { Serialize(record); }

  // A safe tenant, endpoint (host[:port][/path]) and proto, the names when
  // requireNames, and HasAuth.
  bool IsValid(bool requireNames) const;
  // auth_type 1 with an access token or the client id and secret.
  bool HasAuth() const;
  std::string GetKey() const;
  bool IsExpired() const;
  bool IsTokenExpired() const;
  bool AreIdsStale() const;
  ErrorInfo GetError() const { return error; }
  // Configuration and, for auth_type 1, the client secret; never what
  // renewals write.
  bool operator==(const ODCredentials& other) const;

  static const std::vector<std::string>& GetSecretKeys();
  // The base record for the folder whose key text ("<tenant>/<site>/<drive>")
  // is path: the site and drive from it when it names both after the tenant.
  static ODCredentials ForPath(const ODCredentials& base, std::string_view path);

  std::string tenant_id;
  std::string root = "sites";
  std::string endpoint;
  std::string proto = "https";
  int32_t auth_type = kAuthNone;
  Secrets::String access_token;
  std::string client_id;
  Secrets::String client_secret;
  int64_t expiration = 0;
  std::string root_name;
  std::string drive_name;
  std::string site_id;
  std::string drive_id;
  int64_t ids_expiration = 0;
  ErrorInfo error;
};

// The pieces of text between separators, at most most of them, as views:
// each separator found ends a piece; the scan stops after most pieces or at
// a separator that is the last character; the rest after the last separator
// is the last piece. Any thread.
std::vector<std::string_view> SplitToViews(std::string_view text, char separator, size_t most);
