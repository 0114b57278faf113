/*
 * Refuses a retry for an error-free 2xx exchange and leaves every other outcome to
 * IsRetryableCloudError.
 */
#include "cloud/util/CloudRetry.h"

#include "net/http/HttpIncomingMessage.h"

bool ShouldRetryCloudRequest(int32_t status, SYNC_ERROR code, const std::set<int32_t>& extra) {
  if (code == SE_NO_ERROR && status >= 200 && status <= 299) return false;
  return IsRetryableCloudError(status, code, extra);
}
