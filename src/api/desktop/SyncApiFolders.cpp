// The APIv1 folder methods.
#include <memory>
#include <string>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/SyncSecret.h"
#include "crypto/Secrets.h"
#include "net/KnownHosts.h"
#include "transfer/BaseTransfer.h"
#include "util/Base32.h"
#include "util/BencEntity.h"

namespace SyncApi {
namespace {

const char* AccessModeName(int32_t mode) {
  switch (mode) {
    case 1:
      return "read_write";
    case 2:
      return "read_only";
    default:
      return "unknown";
  }
}

std::string ErrorMessageReply(int64_t code, const char* message) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  reply.InsertString("message", message);
  return reply.ToJson();
}

}  // namespace

int32_t GetSecrets(const BencEntity* params, std::string& reply) {
  const BencEntity* given = params->Find("secret");
  const std::string text = given != nullptr && given->IsString() ? given->GetString() : "";
  const BencEntity* type = params->Find("type");
  std::shared_ptr<SyncSecret> secret;
  if (text.empty()) {
    if (type != nullptr && type->IsString() && type->GetString() == "encryption") {
      reply = ErrorMessageReply(3, "Encryption secret type is not supported");
      return kSuccess;
    }
    secret = CreateSyncSecret(SyncSecret::GenerateNew());
  } else {
    secret = CreateSyncSecretFromString(text);
  }
  if (secret == nullptr || secret->GetAccessMode() == 0) {
    reply = ErrorMessageReply(3, "Invalid secret.");
    return kSuccess;
  }
  BencEntity answer(BENC_DICT);
  const int32_t mode = secret->GetAccessMode();
  answer.InsertString(AccessModeName(mode), secret->GetSecretWithHost().Text());
  if (mode == 1) answer.InsertString("read_only", secret->GetReadOnlySecretWithHost());
  answer.InsertString("share_id", EncodeBase32(secret->GetShareId()));
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetFolderHosts(const BencEntity* params, std::string& reply) {
  if (params->Find("id") == nullptr && params->Find("secret") == nullptr) {
    return kMissingParameter;
  }
  const BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  BencEntity answer(BENC_DICT);
  BencEntity* hosts = answer.InsertList("hosts");
  if (const KnownHosts* known = folder->GetKnownHosts(); known != nullptr) {
    for (const std::unique_ptr<KnownHosts::Host>& host : known->GetHosts()) {
      BencEntity text;
      text.SetString((host->GetHost() + ":" + std::to_string(host->GetPort())).c_str());
      hosts->AsList().Append(std::move(text));
    }
  }
  reply = answer.ToJson();
  return kSuccess;
}

}  // namespace SyncApi
