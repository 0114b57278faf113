/*
 * Turns the parameters of an API call into a rule for naming one folder or job, then applies that
 * rule to the core manager's lists. FromParams fixes the kind and its operands once, Matches tests
 * a single transfer against them, and the Find methods walk a list and stop at the first match. A
 * locator that no parameter filled in keeps Kind::kNone and matches nothing, so callers see null
 * rather than an arbitrary folder.
 */
#include "api/desktop/SyncApiLocator.h"

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"

namespace SyncApi {
namespace {

const std::string* TextOf(const BencEntity& params, const char* key) {
  const BencEntity* value = params.Find(key);
  return value != nullptr && value->IsString() ? &value->GetStringRef() : nullptr;
}

// The last component of the folder's root path.
std::string FolderName(const BaseTransfer& transfer) {
  const std::string path = transfer.filesController != nullptr
                               ? transfer.filesController->GetFolderRootPath()
                               : transfer.GetPath();
  // "/data/docs" gives "docs"; a path without a slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TransferLocator TransferLocator::FromParams(const BencEntity& params) {
  TransferLocator locator;
  // An id that reads as 0 does not settle the matter: the secret, the share id and the job ids are
  // still tried.
  if (const std::string* id = TextOf(params, "id"); id != nullptr) {
    locator.id_ = StringToInt64(*id);
    if (locator.id_ != 0) {
      locator.kind_ = Kind::kId;
      return locator;
    }
  }
  if (const std::string* secret = TextOf(params, "secret"); secret != nullptr && !secret->empty()) {
    // A text no secret version takes names no share: it matches nothing.
    std::shared_ptr<SyncSecret> parsed = CreateSyncSecretFromString(*secret);
    // The kind is set even when parsing fails, so a bad secret does not fall through to
    // "share_id"; the empty shareId_ then makes Matches refuse every transfer.
    if (parsed != nullptr) locator.shareId_ = parsed->GetShareId();
    locator.kind_ = Kind::kShareId;
    return locator;
  }
  if (const std::string* share = TextOf(params, "share_id"); share != nullptr && !share->empty()) {
    locator.shareId_ = DecodeBase32Lenient(*share);
    locator.kind_ = Kind::kShareId;
    return locator;
  }
  const std::string* jid = TextOf(params, "jid");
  const std::string* jrid = TextOf(params, "jrid");
  // Both ids are needed; one alone leaves the kind at kNone.
  if (jid != nullptr && jrid != nullptr) {
    locator.kind_ = Kind::kJob;
    locator.jobId_ = StringToInt64(*jid);
    locator.jobRunId_ = StringToInt64(*jrid);
    if (const std::string* path = TextOf(params, "path"); path != nullptr && !path->empty()) {
      locator.hasSuffix_ = true;
      locator.suffix_ = *path;
    }
  }
  return locator;
}

bool TransferLocator::Matches(const BaseTransfer& transfer) const {
  switch (kind_) {
    case Kind::kNone:
      return false;
    case Kind::kId:
      return static_cast<int64_t>(transfer.transferId) == id_;
    case Kind::kShareId:
      return !shareId_.empty() && transfer.folderKey != nullptr &&
             transfer.folderKey->GetShareId() == shareId_;
    case Kind::kJob: {
      if (transfer.mcInfo.jobId != jobId_ || transfer.mcInfo.jobRunId != jobRunId_) return false;
      if (!hasSuffix_) return true;
      const std::string name = FolderName(transfer);
      // The size test comes first because the subtraction is unsigned and would wrap for a path
      // shorter than the name. With "/data/docs" and "docs" the comparison starts at 10 - 4 = 6.
      return suffix_.size() >= name.size() &&
             suffix_.compare(suffix_.size() - name.size(), name.size(), name) == 0;
    }
  }
  return false;
}

BaseTransfer* TransferLocator::FindIn(const std::vector<BaseTransfer*>& transfers) const {
  for (BaseTransfer* transfer : transfers) {
    // Matches reads live transfers, hence the check that the core lock is held.
    if (!CoreLock::IsHeld()) ASSERT_FAILED();
    if (transfer != nullptr && Matches(*transfer)) return transfer;
  }
  return nullptr;
}

BaseTransfer* TransferLocator::FindFolder() const {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? FindIn(manager->GetSyncFolders()) : nullptr;
}

BaseTransfer* TransferLocator::FindJob() const {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? FindIn(manager->GetTransferJobs()) : nullptr;
}

BaseTransfer* FindFolderByParams(const BencEntity& params) {
  return TransferLocator::FromParams(params).FindFolder();
}

BaseTransfer* FindTransferByParams(const BencEntity& params) {
  const TransferLocator locator = TransferLocator::FromParams(params);
  // Folders win over jobs when both would match.
  if (BaseTransfer* folder = locator.FindFolder(); folder != nullptr) return folder;
  return locator.FindJob();
}

}  // namespace SyncApi
