#include "cloud/od/ODCredentialsJob.h"

#include "cloud/od/ODConnectionTraits.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudStorage.h"
#include "cloud/util/CloudUtil.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

// The error a failed reply leaves in the record: the exchange's own code
// and the reply's status.
ErrorInfo ReplyError(const HttpServerResponse& reply, std::string message) {
  ErrorInfo error;
  error.message = std::move(message);
  error.sync_error = reply.GetError();
  error.http_code = reply.GetStatusCode();
  // A 2xx reply that failed otherwise still must read as a failure.
  if (!error.IsError()) error.sync_error = SE_FS_CLOUD_ERROR;
  return error;
}

ErrorInfo NotFound(const std::string& message) {
  ErrorInfo error(SE_OBJECT_NOT_FOUND, message);
  error.http_code = 404;
  return error;
}

// One exchange through the gate of every cloud request: each of the job's
// requests carries a secret (the client's, or the bearer token).
std::shared_ptr<HttpServerResponse> Send(HttpConnectionPool& pool, HttpRequest request,
                                         uint64_t answerLimit) {
  if (!CloudConnectionDetail::PassGate(request, true, answerLimit, "OD_CREDS")) {
    return std::make_shared<HttpServerResponse>(401, std::string("Invalid credentials"));
  }
  const ScopedCoreUnlock unlocked;
  return pool.SendRequest(std::move(request));
}

// Every page of a paged request, bounded as a connection's are. A 401 that
// names the token invalid marks the stored token spent, as the folder's
// requests do: a revoked token is renewed instead of being sent again at
// every retry, also at a start.
std::shared_ptr<HttpServerResponse> SendAllPages(HttpConnectionPool& pool, ODRequest& request,
                                                 const ODCredentials& credentials) {
  std::shared_ptr<HttpServerResponse> reply;
  CloudConnectionDetail::ExchangePages pages("OD_CREDS");
  do {
    HttpRequest next = request.MakeHttpRequest(credentials);
    if (!pages.Asks(next)) {
      reply = pages.Refusal();
      request.ProcessResponse(*reply);
      return reply;
    }
    reply = Send(pool, std::move(next), 0);
    pages.Answered(*reply);
  } while (!request.ProcessResponse(*reply));
  if (reply->GetStatusCode() == 401) {
    CloudConnectionTraits<ODCredentials>::OnTokenRefused(credentials.GetKey(), *reply);
  }
  return reply;
}

}  // namespace

ODCredentialsJob::ODCredentialsJob(ODCredentialsJobs::Callback callback,
                                   const ODCredentials& credentials)
    : callback_(std::move(callback)), credentials_(credentials) {}

ODCredentialsJob::~ODCredentialsJob() {
  Complete();
}

bool ODCredentialsJob::Fail(ErrorInfo error) {
  credentials_.error = std::move(error);
  success_ = false;
  return true;
}

bool ODCredentialsJob::Execute() {
  HttpConnectionPool* pool = HttpConnectionPool::Current();
  // Without the network there is nothing to try; the provider backs off.
  if (pool == nullptr) {
    success_ = false;
    return true;
  }
  const std::string key = credentials_.GetKey();
  if (!ODGetAccessTokenRequest::IsTenantAllowed(credentials_.tenant_id)) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: tenant id is not usable in a token URL",
               key.c_str());
    ErrorInfo error(SE_FS_CLOUD_ERROR, "Tenant id is not usable");
    error.http_code = 400;
    return Fail(error);
  }
  ODGetAccessTokenRequest request;
  const std::shared_ptr<HttpServerResponse> reply = Send(
      *pool, request.MakeHttpRequest(credentials_), CloudConnectionDetail::kMaxTokenAnswerBytes);
  const ODGetAccessTokenResponse response(*reply);
  if (response.IsError()) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: token request failed, error = %u (%u)",
               key.c_str(), static_cast<uint32_t>(reply->GetError()),
               static_cast<uint32_t>(reply->GetStatusCode()));
    return Fail(ReplyError(*reply, response.error.Format(false)));
  }
  if (!response.HasToken()) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: token reply without a token or lifetime",
               key.c_str());
    return Fail(ReplyError(*reply, "Token reply without access_token or expires_in"));
  }
  if (response.access_token.size() > CloudUtil::kLongestToken) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: token reply with a token of %z bytes, refused",
               key.c_str(), static_cast<uint64_t>(response.access_token.size()));
    return Fail(ReplyError(*reply, "Token reply with a token beyond any token's length"));
  }
  LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: new token issued, ttl = %u", key.c_str(),
             static_cast<uint32_t>(response.lifetime));
  credentials_.access_token = Secrets::String(response.access_token);
  credentials_.expiration = CachedWallClockSeconds() + response.lifetime;
  return true;
}

bool ODCredentialsJob::Complete() {
  if (!callback_) return true;
  ODCredentialsJobs::Callback callback = std::move(callback_);
  callback_ = nullptr;
  callback(std::move(credentials_), success_, ODCredentialsJobs::Type::kToken);
  return true;
}

ODResolveIdsJob::ODResolveIdsJob(ODCredentialsJobs::Callback callback,
                                 const ODCredentials& credentials,
                                 std::shared_ptr<RunContext> context)
    : callback_(std::move(callback)), credentials_(credentials), context_(std::move(context)) {}

ODResolveIdsJob::~ODResolveIdsJob() {
  Complete();
}

bool ODResolveIdsJob::Fail(ErrorInfo error) {
  credentials_.error = std::move(error);
  success_ = false;
  return true;
}

void ODResolveIdsJob::TakeCurrentToken() {
  const ODCredentials stored =
      CloudStorage::Instance().GetStorage<ODCredentials>()->Get(credentials_.GetKey());
  if (stored.access_token.empty() || stored.IsTokenExpired()) return;
  credentials_.access_token = stored.access_token;
  credentials_.expiration = stored.expiration;
}

bool ODResolveIdsJob::Execute() {
  HttpConnectionPool* pool = HttpConnectionPool::Current();
  if (pool == nullptr) {
    success_ = false;
    return true;
  }
  if (credentials_.root_name.empty()) ASSERT_FAILED();
  TakeCurrentToken();
  ODListSitesRequest sites(-1, std::string());
  const std::shared_ptr<HttpServerResponse> sitesReply = SendAllPages(*pool, sites, credentials_);
  if (sites.result.IsError()) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: sites request failed, error = %u (%u)",
               credentials_.GetKey().c_str(), static_cast<uint32_t>(sitesReply->GetError()),
               static_cast<uint32_t>(sitesReply->GetStatusCode()));
    return Fail(ReplyError(*sitesReply, sites.result.error.message));
  }
  const ODListSitesResponse::Site* site = nullptr;
  for (const ODListSitesResponse::Site& candidate : sites.result.sites) {
    if (candidate.name == credentials_.root_name) {
      site = &candidate;
      break;
    }
  }
  if (site == nullptr) {
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: cannot find root %S",
               credentials_.GetKey().c_str(), credentials_.root_name.c_str());
    return Fail(NotFound("Cannot find root \"" + credentials_.root_name + "\""));
  }
  credentials_.site_id = site->id;
  LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: found site %S:%S", credentials_.GetKey().c_str(),
             credentials_.root_name.c_str(), credentials_.site_id.c_str());
  if (!credentials_.drive_name.empty()) {
    ODListDrivesRequest drives;
    const std::shared_ptr<HttpServerResponse> drivesReply =
        SendAllPages(*pool, drives, credentials_);
    if (drives.result.IsError()) {
      LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: drives request failed, error = %u (%u)",
                 credentials_.GetKey().c_str(), static_cast<uint32_t>(drivesReply->GetError()),
                 static_cast<uint32_t>(drivesReply->GetStatusCode()));
      return Fail(ReplyError(*drivesReply, drives.result.error.message));
    }
    const ODListDrivesResponse::Drive* drive = nullptr;
    for (const ODListDrivesResponse::Drive& candidate : drives.result.drives) {
      if (candidate.name == credentials_.drive_name) {
        drive = &candidate;
        break;
      }
    }
    if (drive == nullptr) {
      LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: cannot find drive %S",
                 credentials_.GetKey().c_str(), credentials_.drive_name.c_str());
      return Fail(NotFound("Cannot find drive \"" + credentials_.drive_name + "\""));
    }
    credentials_.drive_id = drive->id;
    LogMessage(LogCategory::kNetwork, "OD_CREDS[%s]: found drive %S:%S",
               credentials_.GetKey().c_str(), credentials_.drive_name.c_str(),
               credentials_.drive_id.c_str());
  }
  const std::shared_ptr<TransferSettings> settings =
      context_ != nullptr ? context_->settings.Get() : nullptr;
  const int64_t ttl =
      settings != nullptr ? settings->GetInt(TransferSettings::kFsOdIdsCacheTtl) : 300;
  credentials_.ids_expiration = CachedWallClockSeconds() + ttl;
  return true;
}

bool ODResolveIdsJob::Complete() {
  if (!callback_) return true;
  ODCredentialsJobs::Callback callback = std::move(callback_);
  callback_ = nullptr;
  callback(std::move(credentials_), success_, ODCredentialsJobs::Type::kIds);
  return true;
}
