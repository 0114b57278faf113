#pragma once

#include <string>

#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudRetry.h"

// S3 connections: 400 is retried too; expired instance-role keys are renewed
// by the first provider; a session token is a bearer secret.
template <>
struct CloudConnectionTraits<S3Credentials> {
  static constexpr int kRefreshProvider = 0;
  static std::string KeyFromPath(const CloudPath& path) { return S3Credentials::KeyFromPath(path); }
  static bool ShouldRetry(int32_t status, SYNC_ERROR code, bool /*fromCredentials*/) {
    return ShouldRetryCloudRequest(status, code, {400});
  }
  static void OnCloudRequestThrottled(const std::string& /*key*/) {}
  static bool SendsBearerSecret(const S3Credentials& credentials) {
    return !credentials.token.empty();
  }
};
