// The APIv1 methods that change one folder or transfer job: its path, its
// secret, its known hosts, and a job's removal, paths, completion and
// lifetime.
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiCommon.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/KnownHosts.h"
#include "transfer/MasterTransferJob.h"
#include "transfer/SlaveTransferJob.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"
#include "util/BencEntity.h"

namespace SyncApi {
namespace {

// Null both when the parameters name no job and when what was found is not a TransferJob, so the
// handlers below answer either case with one null check.
TransferJob* FindJobByParams(const BencEntity& params) {
  return dynamic_cast<TransferJob*>(TransferLocator::FromParams(params).FindJob());
}

std::string HostsReply(const BaseTransfer& transfer) {
  BencEntity answer(BENC_DICT);
  BencEntity* hosts = answer.InsertList("hosts");
  if (const KnownHosts* known = transfer.GetKnownHosts(); known != nullptr) {
    for (const std::unique_ptr<KnownHosts::Host>& host : known->GetHosts()) {
      const std::string text = host->GetHost() + ":" + std::to_string(host->GetPort());
      hosts->AsList().AppendString(text.c_str(), text.size());
    }
  }
  return answer.ToJson();
}

}  // namespace

// Two levels of failure, shared by the handlers here: a returned code other than kSuccess means
// the call itself was unusable and SyncApiConnection::Process replaces the body with its own error
// text, while the outcome of the operation travels inside the reply with kSuccess returned.
int32_t SetFolderPath(const BencEntity* params, std::string& reply) {
  const std::string* dir = TextParam(params, "dir");
  if (dir == nullptr) return kMissingParameter;
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const std::string* forceText = TextParam(params, "force");
  // An absent text, "0" and a text without leading digits such as "yes" all count as not forced;
  // "1" forces.
  const bool force = forceText != nullptr && atoi(forceText->c_str()) != 0;
  SYNC_ERROR result = SE_NO_ERROR;
  // Of the transfer jobs only a slave job has a destination to change; another kind of job is
  // refused as an invalid parameter.
  if (transfer->IsTransferJob()) {
    auto* slave = dynamic_cast<SlaveTransferJob*>(transfer);
    if (slave == nullptr) return kInvalidParameter;
    result = slave->SetDestinationPath(*dir, force);
  } else {
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    if (folder == nullptr) return kInvalidParameter;
    result = folder->SetFolderPath(*dir, force).sync_error;
  }
  // A refused path changed nothing, so only success asks for an early save.
  if (result == SE_NO_ERROR) SyncApiCommon::MarkStateDirty();
  reply = SyncApiCommon::ErrorCodeReply(result);
  return kSuccess;
}

int32_t SetTransferSecret(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr || transfer->folderKey == nullptr) return kInvalidParameter;
  const std::string* text = TextParam(params, "secret");
  // A text no secret version takes would leave the folder with a key that
  // cannot sync, and one of another share would move it to that share: both
  // are refused and the key stays.
  std::shared_ptr<SyncSecret> secret =
      text != nullptr ? CreateSyncSecretFromString(*text) : nullptr;
  // Access mode 0 is the one AccessModeText shows as "invalid".
  if (secret == nullptr || secret->GetAccessMode() == 0 ||
      secret->GetShareId() != transfer->folderKey->GetShareId()) {
    return kInvalidParameter;
  }
  // The new key is built from the current one with only the secret given anew. The secret is moved
  // away here, so checks on it have to come before this line.
  transfer->UpdateFolderKey(FolderKey::CreateWithSecret(*transfer->folderKey, std::move(secret)));
  SyncApiCommon::MarkStateDirty();
  reply = SyncApiCommon::ErrorCodeReply(0);
  return kSuccess;
}

int32_t SetFolderHosts(const BencEntity* params, std::string& reply) {
  const std::string* hosts = TextParam(params, "hosts");
  if (hosts == nullptr) return kMissingParameter;
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  // The settings node refuses a read-only value with its log line; a
  // changed value reaches the folder's known hosts through its listeners.
  constexpr uint64_t kKey = TransferSettings::kFolderDefaultsKnownHosts;
  // A value that is not taken gives no error code. The client learns the outcome from the host
  // list in the reply.
  if (transfer->settings != nullptr && transfer->settings->SetValueFromText(kKey, hosts->c_str())) {
    SyncApiCommon::MarkStateDirty();
  }
  // Built after the change, so it shows the hosts the transfer holds now and not the text that was
  // sent.
  reply = HostsReply(*transfer);
  return kSuccess;
}

int32_t RemoveTransfer(const BencEntity* params, std::string& reply) {
  if (params->Find("id") == nullptr) return kMissingParameter;
  TransferJob* job = FindJobByParams(*params);
  if (job == nullptr) return kInvalidParameter;
  // A second removal of a job already on its way out is answered with its own code and does not
  // reach the manager again.
  if (job->IsDeletePending()) return kFolderDeleting;
  const bool removed = SyncManager::Instance()->RemoveTransfer(job, false);
  reply = SyncApiCommon::ErrorCodeReply(removed ? 0 : 1);
  return kSuccess;
}

int32_t AddTransferPath(const BencEntity* params, std::string& reply) {
  const std::string* path = TextParam(params, "path");
  const std::string* treePath = TextParam(params, "tree_path");
  if (params->Find("id") == nullptr || path == nullptr || treePath == nullptr) {
    return kMissingParameter;
  }
  // The cast gives null for a null job too, so an unknown id and a job that is not a master are
  // answered alike.
  auto* master = dynamic_cast<MasterTransferJob*>(FindJobByParams(*params));
  if (master == nullptr) return kInvalidParameter;
  // Checked before AddFile so that a refused path never enters the job. The refusal is an
  // operation result: the error code goes in the body and the call itself succeeds.
  if (!SyncApiCommon::IsLocalPathAllowed(*path)) {
    reply = SyncApiCommon::ErrorCodeReply(static_cast<int64_t>(SE_FS_RESTRICTED_AREA));
    return kSuccess;
  }
  const bool added = master->AddFile(*path, *treePath, true, nullptr);
  if (added) SyncApiCommon::MarkStateDirty();
  reply = SyncApiCommon::ErrorCodeReply(added ? 0 : 1);
  return kSuccess;
}

int32_t SetTransferCompleted(const BencEntity* params, std::string& reply) {
  if (params->Find("id") == nullptr) return kMissingParameter;
  TransferJob* job = FindJobByParams(*params);
  if (job == nullptr) return kInvalidParameter;
  // False becomes error 1 in the reply, and the state is not marked for saving.
  const bool completing = job->Complete();
  if (completing) SyncApiCommon::MarkStateDirty();
  reply = SyncApiCommon::ErrorCodeReply(completing ? 0 : 1);
  return kSuccess;
}

int32_t SetTransferTtl(const BencEntity* params, std::string& reply) {
  const std::string* ttlText = TextParam(params, "ttl");
  if (params->Find("id") == nullptr || ttlText == nullptr) return kMissingParameter;
  TransferJob* job = FindJobByParams(*params);
  if (job == nullptr) return kInvalidParameter;
  uint64_t ttl = 0;
  // Text that is not wholly a number is refused and not read as 0: "0x3C" gives 60, "60s" gives
  // kInvalidParameter.
  if (!SyncApiCommon::ReadUnsigned(*ttlText, &ttl)) return kInvalidParameter;
  // An expiration past the clock's range would wrap into the past.
  const auto limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - CachedWallClockSeconds());
  // With the clock at 1700000000 the limit is 9223372035154775807, the largest value that still
  // fits when the clock is added.
  if (ttl > limit) return kInvalidParameter;
  job->SetExpiration(ttl);
  SyncApiCommon::MarkStateDirty();
  BencEntity answer(BENC_DICT);
  // Read back from the job, so the client sees the expiration the job holds and not an echo of its
  // ttl.
  answer.InsertInt64("expiration", job->GetExpiration());
  reply = answer.ToJson();
  return kSuccess;
}

}  // namespace SyncApi
