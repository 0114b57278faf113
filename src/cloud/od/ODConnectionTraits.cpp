#include "cloud/od/ODConnectionTraits.h"

#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudStorage.h"
#include "logging/Log.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"

namespace {

// The transfer's storage path; empty for a job past its working states and
// for a script-only job.
std::string StoragePath(BaseTransfer& transfer) {
  if (!transfer.IsTransferJob()) return transfer.GetPath();
  auto* job = static_cast<TransferJob*>(&transfer);
  if (job->GetJobState() > 14 || job->GetJobType() == TransferJob::kScriptOnly) return {};
  return job->GetPath();
}

}  // namespace

void CloudConnectionTraits<ODCredentials>::OnCloudRequestThrottled(const std::string& key) {
  RunOnMessageThread([key] { MarkThrottledTransfers(key); });
}

void CloudConnectionTraits<ODCredentials>::OnTokenRefused(const std::string& key,
                                                          const HttpServerResponse& response) {
  if (CloudResponse(response).error_code != "InvalidAuthenticationToken") return;
  // In place: the token and its expiration are no part of the records'
  // equality, so a Set would keep the old ones. The change reaches the
  // renewing provider as any change of the store does.
  const bool marked =
      CloudStorage::Instance().GetStorage<ODCredentials>()->Modify(key, [](ODCredentials& stored) {
        if (stored.IsTokenExpired()) return false;
        stored.expiration = 0;
        return true;
      });
  if (marked) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: the service refused the token, it is renewed",
               key.c_str());
  }
}

void MarkThrottledTransfers(const std::string& key) {
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) MarkThrottledTransfers(manager->GetAllTransfers(), key);
}

void MarkThrottledTransfers(const std::vector<BaseTransfer*>& transfers, const std::string& key) {
  for (BaseTransfer* transfer : transfers) {
    const std::string path = StoragePath(*transfer);
    if (!CloudPath::IsCloudPath(path)) continue;
    const CloudPath parsed(path, false);
    if (!parsed.IsValid() || parsed.GetRoot().path != key) continue;
    transfer->folderState->ReportThrottled();
  }
}
