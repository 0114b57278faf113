#pragma once

#include <cstdint>
#include <string>

#include "crypto/Secrets.h"

// What the two Azure storage services' credentials hold, as the credentials
// store keeps them, under "<account>/<container>". Never logged: the secrets
// wipe themselves. A value; any thread.
struct AzureAccountCredentials {
  // Authentication by the account's key, or by a shared-access token.
  static constexpr int32_t kAuthAccountKey = 1;
  static constexpr int32_t kAuthSharedAccessToken = 2;

  explicit AzureAccountCredentials(const char* defaultEndpoint) : endpoint(defaultEndpoint) {}

  std::string account;
  std::string container;
  std::string endpoint;
  std::string protocol = "https";
  int32_t authType = kAuthAccountKey;
  Secrets::String key;
  Secrets::String sharedAccessToken;

  // An account, an endpoint and the secret the authentication needs; a
  // container when containerRequired.
  bool IsValid(bool containerRequired) const {
    if (account.empty() || endpoint.empty() || (containerRequired && container.empty())) {
      return false;
    }
    if (authType == kAuthSharedAccessToken) return !sharedAccessToken.empty();
    return authType == kAuthAccountKey && !key.empty();
  }
  std::string GetKey() const { return account + "/" + container; }
  bool operator==(const AzureAccountCredentials&) const = default;
};
