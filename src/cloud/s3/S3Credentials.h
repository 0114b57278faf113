#pragma once

#include <cstdint>
#include <string>

#include "crypto/Secrets.h"

// The credentials of a folder in S3, as the credentials store keeps them,
// under their bucket. Never logged: the secrets wipe themselves. A value;
// any thread.
struct S3Credentials {
  static constexpr const char* kDefaultEndpoint = "s3.amazonaws.com";
  // Authentication by access key and secret, or by the instance's role.
  static constexpr int32_t kAuthKeyAndSecret = 1;
  static constexpr int32_t kAuthInstanceRole = 2;

  std::string bucket;
  std::string endpoint = kDefaultEndpoint;
  std::string region;
  std::string protocol = "https";
  int32_t authType = kAuthKeyAndSecret;
  Secrets::String accessKey;
  Secrets::String secretKey;

  // An endpoint and the secrets the authentication needs; a bucket when
  // bucketRequired.
  bool IsValid(bool bucketRequired) const {
    if (endpoint.empty() || (bucketRequired && bucket.empty())) return false;
    if (authType == kAuthInstanceRole) return true;
    return authType == kAuthKeyAndSecret && !accessKey.empty() && !secretKey.empty();
  }
  std::string GetKey() const { return bucket; }
  bool operator==(const S3Credentials&) const = default;
};
