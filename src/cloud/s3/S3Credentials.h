#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/ErrorInfo.h"
#include "crypto/Secrets.h"

class BencodedDict;
class CloudPath;
class CloudPathView;

// Where an S3 bucket lives and how requests to it are signed: an access key
// pair, or the instance role whose temporary keys the S3 credentials
// provider writes in (token and expiration, never stored). Stored under its
// bucket. A value: copied into every connection; the store's copies under
// the store's mutex.
struct S3Credentials {
  static constexpr int32_t kAuthNone = 0;
  static constexpr int32_t kAuthAccessKey = 1;
  static constexpr int32_t kAuthInstanceRole = 2;

  S3Credentials();
  // The console form: "bucket", "region", "accessID" and "accessSecret" (in
  // stored form), "authType" ("key" or "iam"), "endpoint" and "useSSL" when
  // present.
  explicit S3Credentials(const BencodedDict& console);
  // A copy for another bucket.
  S3Credentials(const S3Credentials& other, const std::string& otherBucket);
  S3Credentials(const S3Credentials&) = default;
  S3Credentials& operator=(const S3Credentials&) = default;

  // The stored record; a record without "bucket" takes name as its bucket.
  void Load(const BencodedDict& record, const std::string& name);
  // The stored record, the key pair only for auth_type 1, secrets in stored
  // form under the settings key.
  void Save(BencodedDict& record) const;

  // Region, endpoint (host[:port]) and proto set, a bucket of safe bytes
  // (required when requireBucket), and the keys that auth_type needs.
  bool IsValid(bool requireBucket) const;
  // Letters, digits and "-": the region shapes the public endpoint's host.
  static bool IsRegionName(std::string_view region);
  // Instance-role keys that are missing or past their expiration.
  bool IsExpired() const;
  ErrorInfo GetError() const { return ErrorInfo(); }
  std::string GetKey() const { return bucket; }
  // Configuration and, for auth_type 1, the keys and the token; never the
  // expiration.
  bool operator==(const S3Credentials& other) const;

  static const std::vector<std::string>& GetSecretKeys();
  // The bucket of a path: its second root component, empty without one.
  static std::string KeyFromPath(const CloudPath& path);
  static std::string_view KeyFromPath(const CloudPathView& path);

  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string proto = "https";
  int32_t auth_type = kAuthNone;
  Secrets::String access_id;
  Secrets::String access_secret;
  Secrets::String token;
  int64_t expiration = std::numeric_limits<int64_t>::max();
};
