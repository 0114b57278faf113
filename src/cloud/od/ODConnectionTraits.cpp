#include "cloud/od/ODConnectionTraits.h"

#include <map>
#include <mutex>

#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudStorage.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/TimeBase.h"

namespace {

// When each key's token was last marked spent for a refusal (monotonic
// milliseconds); any thread that gets a 401.
std::mutex gRenewalsLock;
std::map<std::string, int64_t> gRenewals;

}  // namespace

void CloudConnectionTraits<ODCredentials>::OnCloudRequestThrottled(const std::string& key) {
  RunOnMessageThread([key] { MarkThrottledTransfers(key); });
}

void CloudConnectionTraits<ODCredentials>::OnTokenRefused(const std::string& key,
                                                          const HttpServerResponse& response) {
  if (CloudResponse(response).error_code != "InvalidAuthenticationToken") return;
  // In place: the token and its expiration are no part of the records'
  const auto now = static_cast<int64_t>(GetMonotonicMilliseconds64());
  std::lock_guard<std::mutex> hold(gRenewalsLock);
  const auto last = gRenewals.find(key);
  if (last != gRenewals.end() && now - last->second < kTokenRenewalPauseMs) return;
  // equality, so a Set would keep the old ones. The change reaches the
  // renewing provider as any change of the store does.
  const bool marked =
      CloudStorage::Instance().GetStorage<ODCredentials>()->Modify(key, [](ODCredentials& stored) {
        if (stored.IsTokenExpired()) return false;
        stored.expiration = 0;
        return true;
      });
  if (!marked) return;
  gRenewals[key] = now;
  LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: the service refused the token, it is renewed",
             key.c_str());
}

void MarkThrottledTransfers(const std::string& key) {
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) MarkThrottledTransfers(manager->GetAllTransfers(), key);
}

void MarkThrottledTransfers(const std::vector<BaseTransfer*>& transfers, const std::string& key) {
  for (BaseTransfer* transfer : transfers) {
    const std::string path = CloudConnectionDetail::StoragePathOf(*transfer);
    if (!CloudPath::IsCloudPath(path)) continue;
    const CloudPath parsed(path, false);
    if (!parsed.IsValid() || parsed.GetRoot().path != key) continue;
    transfer->folderState->ReportThrottled();
  }
}
