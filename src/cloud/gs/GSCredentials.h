#pragma once

#include <cstdint>
#include <string>

#include "crypto/Secrets.h"

// The credentials of a folder in Google Cloud Storage, as the credentials
// store keeps them, under their bucket. Never logged: the secrets wipe
// themselves. A value; any thread.
struct GSCredentials {
  static constexpr const char* kDefaultEndpoint = "storage.googleapis.com";
  // Authentication by access id and secret (HMAC keys).
  static constexpr int32_t kAuthAccessKey = 1;

  std::string bucket;
  std::string project;
  std::string endpoint = kDefaultEndpoint;
  std::string protocol = "https";
  int32_t authType = kAuthAccessKey;
  Secrets::String accessId;
  Secrets::String accessSecret;

  // An endpoint, the access id and secret; a bucket when bucketRequired.
  bool IsValid(bool bucketRequired) const {
    if (endpoint.empty() || (bucketRequired && bucket.empty())) return false;
    return !accessId.empty() && !accessSecret.empty();
  }
  std::string GetKey() const { return bucket; }
  bool operator==(const GSCredentials&) const = default;
};
