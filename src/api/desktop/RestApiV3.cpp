#include "api/desktop/RestApiV3.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>

#include "api/desktop/RestDispatch.h"
#include "api/desktop/SyncApiCommon.h"
#include "core/PeerID.h"
#include "core/SuspendState.h"
#include "core/SyncManager.h"
#include "core/entity-query/AgentTags.h"
#include "crypto/Secrets.h"
#include "orx/ManagedClient.h"
#include "orx/ManagedClientContext.h"
#include "transfer/BaseTransfer.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/RandomSource.h"

namespace RestApiV3 {

namespace {

constexpr size_t kTokenBytes = 16;
constexpr int32_t kServiceUnavailable = 503;

std::mutex tokenMutex;
Secrets::String token;

const RestDispatch::Route kApiV3RouteTable[] = {
    {0, "/api/v3/token", GetToken, 1},        {0, "/api/v3/client", GetClient, 1},
    {7, "/api/v3/client", PatchClient, 1},    {7, "/api/v3/tags", PatchTags, 1},
    {0, "/api/v3/tags", GetTags, 1},          {0, "/api/v3/runs", GetRuns, 1},
    {0, "/api/v3/runs/{run_id}", GetRuns, 1}, {7, "/api/v3/transfer", PatchTransfer, 1},
};

RestDispatch* router = nullptr;

bool IsRestartRequired(const SyncManager& manager) {
  if (manager.IsCoreRestartRequired()) return true;
  for (const BaseTransfer* transfer : manager.GetAllTransfers()) {
    if (!transfer->GetRestartPendingSettings().empty()) return true;
  }
  return false;
}

void WriteServer(const ManagedClient& client, BencEntity& answer) {
  BencEntity* server = answer.InsertDict("server");
  server->InsertString("addr", client.GetManagementServerAddress());
  server->InsertInt64("last_seen", client.GetContext().lastSeen);
  server->InsertString("state",
                       ManagedClient::GetStateName(static_cast<uint32_t>(client.GetState())));
}

}  // namespace

void RegisterRoutes() {
  if (router == nullptr)
    router = RestDispatch::Register(kApiV3RouteTable, std::size(kApiV3RouteTable));
}

std::span<const RestDispatch::Route> Routes() {
  return kApiV3RouteTable;
}

void EnsureToken() {
  std::lock_guard<std::mutex> lock(tokenMutex);
  if (!token.empty()) return;
  uint8_t random[kTokenBytes];
  if (!SecureRandomBytes(random, sizeof(random))) return;
  token.Assign(EncodeBase32(random, sizeof(random)));
  OPENSSL_cleanse(random, sizeof(random));
}

bool IsValidToken(std::string_view text) {
  std::lock_guard<std::mutex> lock(tokenMutex);
  const std::string& held = token.Text();
  return !held.empty() && text.size() == held.size() &&
         CRYPTO_memcmp(text.data(), held.data(), held.size()) == 0;
}

std::string CurrentToken() {
  std::lock_guard<std::mutex> lock(tokenMutex);
  return token.Text();
}

int32_t GetToken(uint64_t, uint64_t, BencEntity&, std::string& contentType, std::string& body,
                 SyncApiConnection*) {
  if (SyncManager::Instance() == nullptr) return kServiceUnavailable;
  BencEntity answer(BENC_DICT);
  answer.InsertString("token", CurrentToken());
  SyncApiCommon::SetJsonReply(body, answer, contentType);
  return 200;
}

int32_t GetClient(uint64_t, uint64_t, BencEntity&, std::string& contentType, std::string& body,
                  SyncApiConnection*) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kServiceUnavailable;
  BencEntity answer(BENC_DICT);
  if (const std::shared_ptr<ManagedClient>& client = manager->GetManagedClient();
      client != nullptr) {
    WriteServer(*client, answer);
  }
  const SuspendState& stopped = manager->GetStopState();
  answer.InsertBool("paused", stopped.IsSuspended(SuspendState::kAnySource));
  if (const int32_t left = stopped.GetSecondsLeft(SuspendState::kRestApi); left > 0) {
    answer.InsertInt64("resume_timer", left);
  }
  const PeerID id = PeerID::GetCurrent();
  answer.InsertString("deviceid", id.ToBase32());
  answer.InsertString("deviceidHex", id.ToHex());
  answer.InsertString("name", manager->GetDeviceName());
  if (IsRestartRequired(*manager)) answer.InsertBool("restartRequired", true);
  SyncApiCommon::SetJsonReply(body, answer, contentType);
  return 200;
}

int32_t PatchClient(uint64_t, uint64_t, BencEntity& params, std::string& contentType,
                    std::string& body, SyncApiConnection*) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kServiceUnavailable;
  int64_t resumeTimer = 0;
  SyncApiCommon::GetInt64Param("resume_timer", params, &resumeTimer);
  // The suspend sources count in 32-bit seconds; longer asks stop for good.
  const int32_t seconds =
      resumeTimer > 0 && resumeTimer <= INT32_MAX ? static_cast<int32_t>(resumeTimer) : 0;
  bool paused = false;
  if (SyncApiCommon::GetBoolParam("paused", params, &paused) == SyncApiCommon::kRead) {
    if (paused) {
      manager->Pause(SuspendState::kRestApi, seconds);
      manager->Stop(SuspendState::kRestApi, seconds);
    } else {
      manager->Start(SuspendState::kRestApi);
      manager->Resume(SuspendState::kRestApi);
    }
  }
  bool restart = false;
  if (SyncApiCommon::GetBoolParam("restart", params, &restart) != SyncApiCommon::kRead ||
      !restart) {
    return 200;
  }
  const int result = SyncPlatformAPI::Restart();
  if (result == 0) return 200;
  BencEntity answer(BENC_DICT);
  answer.InsertInt64("code", result);
  answer.InsertString("error", result == -1 ? std::string("not supported")
                                            : SyncPlatformAPI::ErrorToString(result));
  SyncApiCommon::SetJsonReply(body, answer, contentType);
  return 200;
}

int32_t GetTags(uint64_t, uint64_t, BencEntity&, std::string& contentType, std::string& body,
                SyncApiConnection*) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kServiceUnavailable;
  BencEntity tags = manager->GetAgentTags().ToJson();
  if (tags.IsList()) {
    for (BencEntity& element : tags.GetVectorUnchecked()) {
      if (element.IsDict()) element.AsDict().Delete("modified");
    }
  }
  BencEntity answer(BENC_DICT);
  answer.Insert("tags", std::move(tags));
  SyncApiCommon::SetJsonReply(body, answer, contentType);
  return 200;
}

int32_t PatchTags(uint64_t, uint64_t, BencEntity& params, std::string& contentType,
                  std::string& body, SyncApiConnection*) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kServiceUnavailable;
  const BencEntity* list = params.Find("tags");
  if (list == nullptr || !list->IsList()) return 400;
  std::optional<AgentTags> tags = AgentTags::FromJson(*list);
  if (!tags.has_value()) return 400;
  manager->SetAgentTags(*tags, true);
  SyncApiCommon::SetJsonReply(body, BencEntity(BENC_DICT), contentType);
  return 200;
}

}  // namespace RestApiV3
