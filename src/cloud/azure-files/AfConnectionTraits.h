#pragma once

#include <string>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudRetry.h"

// Azure Files connections: nothing expires; a shared access signature token is a
// bearer secret, an account key only signs.
template <>
struct CloudConnectionTraits<AfCredentials> {
  static constexpr int kRefreshProvider = -1;
  static std::string KeyFromPath(const CloudPath& path) {
    return AfCredentials::GetKeyForPath(path);
  }
  static bool ShouldRetry(int32_t status, SYNC_ERROR code, bool /*fromCredentials*/) {
    return ShouldRetryCloudRequest(status, code, {});
  }
  static void OnCloudRequestThrottled(const std::string& /*key*/) {}
  static bool SendsBearerSecret(const AfCredentials& credentials) {
    return credentials.auth_type == AfCredentials::kAuthSasToken && !credentials.sas_token.empty();
  }
};
