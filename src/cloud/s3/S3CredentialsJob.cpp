#include "cloud/s3/S3CredentialsJob.h"

#include <future>
#include <memory>

#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudUtil.h"
#include "core/CoreLock.h"
#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpRequest.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/ParseBounds.h"
#include "util/posix/Timestamp.h"

namespace {

constexpr const char* kTokenPath = "/latest/api/token";
constexpr const char* kRolePath = "/latest/meta-data/iam/security-credentials/";
constexpr size_t kMaxRoleName = 64;

// The answer, or null when none came within the time-out. The instance's
// metadata service is plain http by its nature, and its answers are tokens.
HttpConnectionPool::Response Send(HttpRequest&& request) {
  HttpConnectionPool* pool = HttpConnectionPool::Current();
  if (pool == nullptr) return nullptr;
  if (!CloudConnectionDetail::PassGate(request, false, CloudConnectionDetail::kMaxTokenAnswerBytes,
                                       "S3_CREDS")) {
    return nullptr;
  }
  const ScopedCoreUnlock unlocked;
  auto answer = std::make_shared<std::promise<HttpConnectionPool::Response>>();
  std::future<HttpConnectionPool::Response> future = answer->get_future();
  pool->SendRequest(
      std::move(request),
      [answer](HttpConnectionPool::Response response) { answer->set_value(std::move(response)); },
      true);
  if (future.wait_for(S3CredentialsJob::kRequestTimeout) != std::future_status::ready) {
    return nullptr;
  }
  return future.get();
}

bool Failed(const HttpConnectionPool::Response& response, const char* what) {
  if (response != nullptr && !response->IsStatusFailed()) return false;
  const uint32_t code = response != nullptr ? static_cast<uint32_t>(response->GetError()) : 0;
  const uint32_t status =
      response != nullptr ? static_cast<uint32_t>(response->GetStatusCode()) : 0;
  LogMessage(LogCategory::kNetwork, "S3_CREDS: %s request failed, error = %u (%u)", what, code,
             status);
  return true;
}

// The answer without its line end, when it is one name of the form the
// service gives roles: it goes into the next request's path.
bool RoleName(const std::string& body, std::string& name) {
  name = body;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (!name.empty() && name.back() == '\r') name.pop_back();
  if (name.empty() || name.size() > kMaxRoleName) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("+=,.@_-").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

S3CredentialsJob::S3CredentialsJob(std::string metadataBase, Callback callback)
    : base_(std::move(metadataBase)), callback_(std::move(callback)) {}

S3CredentialsJob::~S3CredentialsJob() {
  if (callback_) {
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(result_));
  }
}

bool S3CredentialsJob::Execute() {
  Fetch(base_, result_);
  return true;
}

bool S3CredentialsJob::Complete() {
  if (callback_) {
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(result_));
  }
  return true;
}

bool S3CredentialsJob::Fetch(const std::string& base, S3Credentials& result) {
  HttpRequest tokenRequest(HttpRequestType::PUT, base + kTokenPath);
  tokenRequest.headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "300");
  const HttpConnectionPool::Response token = Send(std::move(tokenRequest));
  if (Failed(token, "IMDSv2 token")) return false;
  // A credential while it lasts: held as one, so that no line quotes it.
  const Secrets::String sessionToken(token->GetBodyString());
  const std::string& tokenText = sessionToken.Text();

  HttpRequest roleRequest(HttpRequestType::GET, base + kRolePath);
  roleRequest.headers.Set("X-aws-ec2-metadata-token", tokenText);
  const HttpConnectionPool::Response role = Send(std::move(roleRequest));
  if (Failed(role, "IAM role name")) return false;
  std::string roleName;
  if (!RoleName(role->GetBodyString(), roleName)) {
    LogMessage(LogCategory::kNetwork, "S3_CREDS: IAM role name is not a role name");
    return false;
  }

  HttpRequest keysRequest(HttpRequestType::GET,
                          base + kRolePath + CloudUtil::UriEncodePath(roleName));
  keysRequest.headers.Set("X-aws-ec2-metadata-token", tokenText);
  const HttpConnectionPool::Response keys = Send(std::move(keysRequest));
  if (Failed(keys, "IAM credentials")) return false;

  BencJson::Parser parser(0, ParseBounds::kCloudReply.treeBytes);
  std::string body = keys->GetBodyString();
  if (!parser.ParseText(body.data(), body.size()) || parser.Root().GetVectorUnchecked().empty()) {
    LogMessage(LogCategory::kNetwork, "S3_CREDS: Failed to parse IAM credentials json");
    return false;
  }
  BencEntity& document = parser.Root().GetVectorUnchecked().front();
  if (!document.IsDict()) {
    LogMessage(LogCategory::kNetwork, "S3_CREDS: IAM credentials json is no object");
    return false;
  }
  BencodedDict* object = &document.AsDict();
  const char* keyNames[] = {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"};
  bool complete = true;
  for (const char* name : keyNames) {
    const BencEntity* value = object->Find(name);
    if (value == nullptr || !value->IsString()) {
      complete = false;
    } else if (value->GetStringUnchecked().size() > CloudUtil::kLongestToken) {
      LogMessage(LogCategory::kNetwork, "S3_CREDS: IAM credentials with a %s of %z bytes, refused",
                 name, static_cast<uint64_t>(value->GetStringUnchecked().size()));
      complete = false;
    }
  }
  if (!complete) {
    // The log never shows a secret, nor the key id.
    for (const char* secret : {"AccessKeyId", "SecretAccessKey", "Token"}) {
      BencEntity* value = object->Find(secret);
      if (value == nullptr) continue;
      if (value->IsString()) {
        std::string& text = value->GetStringUnchecked();
        Secrets::WipeMemory(text.data(), text.size());
      }
      value->SetString("<secret key>");
    }
    LogMessage(LogCategory::kNetwork, "S3_CREDS: Bad IAM credentials json: %s",
               CloudResponse::Cut(document.ToJson()).c_str());
    return false;
  }
  const int64_t expiration =
      Timestamp::Parse(object->GetStringView("Expiration"), Timestamp::ParseKind::kIso8601, false);
  if (expiration == Timestamp::kParseFailed) {
    LogMessage(LogCategory::kNetwork, "S3_CREDS: IAM credentials expiration \"%s\" is no time",
               CloudResponse::Cut(object->GetStringView("Expiration")).c_str());
    return false;
  }
  Secrets::WipeMemory(body.data(), body.size());
  result.access_id = Secrets::String(object->GetString("AccessKeyId"));
  result.access_secret = Secrets::String(object->GetString("SecretAccessKey"));
  result.token = Secrets::String(object->GetString("Token"));
  result.expiration = expiration;
  // The parsed copies of the secrets go with the parser; wipe them first.
  for (const char* secret : {"AccessKeyId", "SecretAccessKey", "Token"}) {
    BencEntity* value = object->Find(secret);
    std::string& text = value->GetStringUnchecked();
    Secrets::WipeMemory(text.data(), text.size());
  }
  return true;
}
