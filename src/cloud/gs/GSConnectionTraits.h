#pragma once

#include <string>

#include "cloud/gs/GSCredentials.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudRetry.h"

// Google Cloud Storage connections: requests are key-signed, nothing
// expires.
template <>
struct CloudConnectionTraits<GSCredentials> {
  static constexpr int kRefreshProvider = -1;
  static std::string KeyFromPath(const CloudPath& path) { return GSCredentials::KeyFromPath(path); }
  static bool ShouldRetry(int32_t status, SYNC_ERROR code, bool /*fromCredentials*/) {
    return ShouldRetryCloudRequest(status, code, {});
  }
  static void OnCloudRequestThrottled(const std::string& /*key*/) {}
  static bool SendsBearerSecret(const GSCredentials& /*credentials*/) { return false; }
};
