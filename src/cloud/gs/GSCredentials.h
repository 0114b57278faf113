#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ErrorInfo.h"
#include "crypto/Secrets.h"

class BencodedDict;
class CloudPath;
class CloudPathView;

// Where a Google Cloud Storage bucket lives and the HMAC key pair that signs
// for it; stored under its bucket. Never expires. A value: copied into every
// connection; the store's copies under the store's mutex.
struct GSCredentials {
  static constexpr int32_t kAuthNone = 0;
  static constexpr int32_t kAuthHmacKey = 1;

  GSCredentials();
  explicit GSCredentials(const BencodedDict& console);
  GSCredentials(const GSCredentials&) = default;
  GSCredentials& operator=(const GSCredentials&) = default;

  // "bucket", "project", "accessID" and "accessSecret" (stored form),
  // "authType" ("key"), and "endpoint" and "useSSL" when present.
  void ReadConsoleDict(const BencodedDict& console);
  // Every field from the stored record; name is not used.
  void Load(const BencodedDict& record, const std::string& name);
  void Save(BencodedDict& record) const;

  // Project, endpoint (host[:port]) and proto set, a bucket of safe bytes
  // (required when requireBucket), auth_type 1 with both keys.
  bool IsValid(bool requireBucket) const;
  bool IsExpired() const { return false; }
  ErrorInfo GetError() const { return ErrorInfo(); }
  std::string GetKey() const { return bucket; }
  // All seven fields, the secrets included.
  bool operator==(const GSCredentials& other) const;

  static const std::vector<std::string>& GetSecretKeys();
  static std::string KeyFromPath(const CloudPath& path);
  static std::string_view KeyFromPathView(const CloudPathView& path);
  // The same account and key pair for another bucket.
  static GSCredentials ForBucket(const GSCredentials& credentials, const std::string& bucket);

  std::string bucket;
  std::string project;
  std::string endpoint;
  std::string proto = "https";
  int32_t auth_type = kAuthNone;
  Secrets::String access_id;
  Secrets::String access_secret;
};
