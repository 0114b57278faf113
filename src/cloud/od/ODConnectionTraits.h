#pragma once

#include <string>
#include <vector>

#include "cloud/od/ODCredentials.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudRetry.h"

class BaseTransfer;

// OneDrive connections: 400 answers are retried (not a renewal's 400), the
// second provider renews tokens and ids, a throttled request marks the
// folders of its key, and every request carries a bearer token.
template <>
struct CloudConnectionTraits<ODCredentials> {
  static constexpr int kRefreshProvider = 1;
  static std::string KeyFromPath(const CloudPath& path) { return path.GetRoot().path; }
  static bool ShouldRetry(int32_t status, SYNC_ERROR code, bool fromCredentials) {
    if (fromCredentials) return ShouldRetryCloudRequest(status, code, {});
    return ShouldRetryCloudRequest(status, code, {400});
  }
  // Hands the marking to the core thread (at once when the caller is on it
  // or holds the core lock).
  static void OnCloudRequestThrottled(const std::string& key);
  // A 401 that names the token invalid (Graph revoked it) marks the stored
  // token spent: the next attempt, also after a restart, waits for a new
  // one from the token endpoint instead of sending the revoked one until
  // its own lifetime ends. At most once a kTokenRenewalPauseMs for a key: a
  // service that refuses every token would otherwise have a new one asked
  // for at every answer.
  static constexpr int64_t kTokenRenewalPauseMs = 60000;
  static void OnTokenRefused(const std::string& key, const HttpServerResponse& response);
  static bool SendsBearerSecret(const ODCredentials& credentials) {
    return credentials.auth_type == ODCredentials::kAuthSecret;
  }
};

// Core thread: every transfer of the core manager whose storage path is a
// valid cloud path with the root key gets, or refreshes, the
// being-throttled warning.
void MarkThrottledTransfers(const std::string& key);
void MarkThrottledTransfers(const std::vector<BaseTransfer*>& transfers, const std::string& key);
