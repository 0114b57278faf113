// testCloudConnection: reads the console's credentials, reports each stage,
// sends one probe to the provider from a disk thread, then the verdict.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfListFilesRequest.h"
#include "cloud/azure-files/requests/AfListSharesRequest.h"
#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"
#include "cloud/azure/requests/AzListContainersRequest.h"
#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/gs/requests/GSHeadBucketRequest.h"
#include "cloud/gs/requests/GSListBucketsRequest.h"
#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/requests/S3HeadBucketRequest.h"
#include "cloud/s3/requests/S3ListBucketsRequest.h"
#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudStorage.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "fs/DiskIO.h"
#include "net/http/HttpErrorCodes.h"
#include "net/http/HttpIncomingMessage.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencodedDict.h"

namespace {

// More attempts than the other cloud actions: the test is what tells a
// passing outage from credentials that do not work.
constexpr int32_t kProbeAttempts = 5;
constexpr int32_t kOneDriveProbeAttempts = 10;

// One probe of a provider: it owns the connection and answers with a copy
// of the probe request's response.
using Probe = std::function<CloudResponse()>;

template <typename Root, typename Credentials, typename Make, typename Reply>
Probe MakeProbe(const Credentials& credentials, int32_t attempts, Make make, Reply reply) {
  auto connection = std::make_shared<CloudConnection<Root, Credentials>>(credentials);
  connection->tries = attempts;
  return [connection, make, reply]() -> CloudResponse {
    auto request = make();
    connection->Request(request);
    return reply(*request);
  };
}

Probe ProbeS3(const BencodedDict& config) {
  const S3Credentials credentials(config);
  if (!credentials.IsValid(false)) return nullptr;
  if (credentials.bucket.empty()) {
    return MakeProbe<S3Request>(
        credentials, kProbeAttempts, [] { return std::make_shared<S3ListBucketsRequest>(); },
        [](const S3ListBucketsRequest& request) -> CloudResponse { return request.result; });
  }
  return MakeProbe<S3Request>(
      credentials, kProbeAttempts, [] { return std::make_shared<S3HeadBucketRequest>(); },
      [](const S3HeadBucketRequest& request) -> CloudResponse { return request.result; });
}

Probe ProbeGS(const BencodedDict& config) {
  const GSCredentials credentials(config);
  if (!credentials.IsValid(false)) return nullptr;
  if (credentials.bucket.empty()) {
    return MakeProbe<GSRequest>(
        credentials, kProbeAttempts, [] { return std::make_shared<GSListBucketsRequest>(); },
        [](const GSListBucketsRequest& request) -> CloudResponse { return request.response; });
  }
  return MakeProbe<GSRequest>(
      credentials, kProbeAttempts, [] { return std::make_shared<GSHeadBucketRequest>(); },
      [](const GSHeadBucketRequest& request) -> CloudResponse { return request.response; });
}

Probe ProbeAz(const BencodedDict& config) {
  const AzCredentials credentials(config);
  if (!credentials.IsValid(false)) return nullptr;
  if (credentials.container.empty()) {
    return MakeProbe<AzRequest>(
        credentials, kProbeAttempts,
        [] {
          return std::make_shared<AzListContainersRequest>(std::string(), 1, std::string(), 0);
        },
        [](const AzListContainersRequest& request) -> CloudResponse { return request.response; });
  }
  return MakeProbe<AzRequest>(
      credentials, kProbeAttempts,
      [] { return std::make_shared<AzGetContainerPropertiesRequest>(); },
      [](const AzGetContainerPropertiesRequest& request) -> CloudResponse {
        return request.response;
      });
}

Probe ProbeAf(const BencodedDict& config) {
  const AfCredentials credentials(config);
  if (!credentials.IsValid(false)) return nullptr;
  if (credentials.container.empty()) {
    return MakeProbe<AfRequest>(
        credentials, kProbeAttempts,
        [] { return std::make_shared<AfListSharesRequest>(std::string(), 1, std::string(), 0); },
        [](const AfListSharesRequest& request) -> CloudResponse { return request.result; });
  }
  return MakeProbe<AfRequest>(
      credentials, kProbeAttempts,
      [] {
        return std::make_shared<AfListFilesRequest>(std::string(), std::string(), 1, std::string());
      },
      [](const AfListFilesRequest& request) -> CloudResponse { return request.result; });
}

Probe ProbeOD(const BencodedDict& config) {
  const ODCredentials credentials(config);
  if (!credentials.IsValid(false)) return nullptr;
  if (credentials.root_name.empty()) {
    return MakeProbe<ODRequest>(
        credentials, kOneDriveProbeAttempts,
        [] { return std::make_shared<ODListSitesRequest>(-1, std::string()); },
        [](const ODListSitesRequest& request) -> CloudResponse { return request.result; });
  }
  if (credentials.drive_name.empty()) {
    return MakeProbe<ODRequest>(
        credentials, kOneDriveProbeAttempts, [] { return std::make_shared<ODListDrivesRequest>(); },
        [](const ODListDrivesRequest& request) -> CloudResponse { return request.result; });
  }
  return MakeProbe<ODRequest>(
      credentials, kOneDriveProbeAttempts,
      [] { return std::make_shared<ODListDriveItemsRequest>(std::string(), -1, std::string()); },
      [](const ODListDriveItemsRequest& request) -> CloudResponse { return request.result; });
}

// Checks the credentials while it is made (core thread), probes on a disk
// thread and reports the outcome in its completion (core thread). The probe
// is set before the job is queued and the result written before it
// completes; the pool's completion queue orders the two.
class TestCloudConnectionJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  TestCloudConnectionJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                         BencEntity config)
      : BaseMCActionJob(handler, std::move(token)),
        result_(HttpServerResponse(200, std::string())) {
    SendProgress("Parsing credentials...");
    const BencodedDict& dict = config.AsDict();
    const std::string type = dict.GetString("type");
    using Maker = Probe (*)(const BencodedDict&);
    Maker maker = nullptr;
    if (type == "s3") maker = ProbeS3;
    if (type == "azure") maker = ProbeAz;
    if (type == "af") maker = ProbeAf;
    if (type == "gs") maker = ProbeGS;
    if (type == "od") maker = ProbeOD;
    if (maker == nullptr) {
      SendResult("Unknown cloud type", SE_UNKNOWN_ERROR, true);
      return;
    }
    Probe probe = maker(dict);
    if (!probe) {
      SendResult("Invalid credentials", SE_UNKNOWN_ERROR, true);
      return;
    }
    SendProgress("Credentials - OK");
    SendProgress("Checking connection to storage...");
    probe_ = std::move(probe);
  }

  const char* GetName() const override { return "TestCloudConnectionJob"; }
  bool HasProbe() const { return static_cast<bool>(probe_); }

  bool Execute() override {
    result_ = probe_();
    return true;
  }

  bool Complete() override {
    const ErrorInfo& error = result_.error;
    const int32_t status = error.http_code;
    if (!result_.IsError()) {
      SendProgress("HTTP Code - " + std::to_string(status));
      SendFinalInfo("Storage connection test succeeded", true);
    } else {
      const bool outside = status < 200 || status > 299;
      if (error.system_error != 0 || error.sync_error != SE_NO_ERROR || outside) {
        std::string detail;
        if (!error.message.empty()) {
          detail = "Cloud provider error - " + error.message;
          if (!result_.error_code.empty()) detail += " (" + result_.error_code + ")";
        } else {
          detail = "Error - " + error.ToString();
        }
        SendError(detail, SE_UNKNOWN_ERROR);
      }
      if (status != 0) {
        SendError("HTTP error - " + HttpStatusText(static_cast<uint32_t>(status)) + " (" +
                      std::to_string(status) + ")",
                  SE_UNKNOWN_ERROR);
      }
      SendResult("Storage connection test failed", SE_UNKNOWN_ERROR, true);
    }
    Unregister();
    return true;
  }

 private:
  Probe probe_;
  CloudResponse result_;
};

}  // namespace

bool MCActionsHandler::ActionTestCloudConnection(const std::string& token,
                                                 const BencodedDict& message) {
  const BencEntity* config = message.Find("config");
  if (config == nullptr || !config->IsDict()) {
    SendRefusal(token, "No credentials");
    return false;
  }
  std::shared_ptr<ManagedClient> client = client_.lock();
  std::shared_ptr<DiskIO> diskIO;
  if (client && client->GetRunContext()) {
    diskIO = RunContext::Copy(client->GetRunContext())->diskIO.lock();
  }
  if (!diskIO) {
    SendRefusal(token, "Can't acquire thread pool, seems like I'm about to shutdown");
    return false;
  }
  auto job = std::make_unique<TestCloudConnectionJob>(
      shared_from_this(), token, CloudStorage::CopyWithProtectedSecrets(config->AsDict()));
  if (!job->HasProbe()) {
    job->Unregister();
    return false;
  }
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId_));
  std::unique_ptr<Worker::Job> queued = std::move(job);
  if (!diskIO->AddJob(actionDriveId_, queued, true)) {
    queued.reset();
    SendRefusal(token, "Can't acquire thread pool, seems like I'm about to shutdown");
    return false;
  }
  return true;
}
