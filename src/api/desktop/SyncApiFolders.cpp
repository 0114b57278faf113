// The APIv1 folder methods.
#include <memory>
#include <optional>
#include <string>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiCommon.h"
#include "api/desktop/SyncApiDescriptions.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/ErrorInfo.h"
#include "core/FolderParams.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "crypto/Secrets.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "net/KnownHosts.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/JsonObjectBuilder.h"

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

std::string ErrorCodeReply(int64_t code) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  return reply.ToJson();
}

// Every folder made here may talk to agents without console tokens.
const BencEntity& ApiFolderSettings() {
  static const BencEntity* settings = [] {
    auto* dict = new BencEntity(BENC_DICT);
    dict->InsertInt("net.tls.require_mc_tokens", 0);
    return dict;
  }();
  return *settings;
}
[[maybe_unused]] const BencEntity& kApiFolderSettingsAtStart = ApiFolderSettings();

SyncFolder* AsSyncFolder(BaseTransfer* transfer) {
  return transfer != nullptr && transfer->GetKind() == BaseTransfer::kSyncFolder
             ? dynamic_cast<SyncFolder*>(transfer)
             : nullptr;
}

// The cluster information of add_folder: a JSON object, whose secret is
// kept only in its protected stored form; any other value is none, and a
// text that does not parse whole is no value at all.
std::optional<BencEntity> ClusterInfoParam(const BencEntity* params) {
  const std::string* text = TextParam(params, "cluster_info");
  if (text == nullptr || text->empty()) return BencEntity(BENC_DICT);
  BencEntity info = JsonToBenc(*text);
  if (info.GetKind() == BENC_NONE) return std::nullopt;
  if (info.GetKind() != BENC_DICT) return BencEntity(BENC_DICT);
  if (BencEntity* secret = info.Find("secret"); secret != nullptr) secret->EncryptSecretValue();
  return info;
}

}  // namespace

int32_t GetFolders(const BencEntity* params, std::string& reply) {
  // Written straight as JSON text: a reply of many folders would otherwise
  // be built as dictionaries first, only to be written out and dropped.
  JsonObjectBuilder described;
  std::string list = "[";
  auto append = [&](SyncFolder* folder) {
    if (list.size() > 1) list.push_back(',');
    DescribeFolder(folder, described);
    described.AppendTo(list);
  };
  if (SyncFolder* named = AsSyncFolder(FindFolderByParams(*params)); named != nullptr) {
    append(named);
  } else if (SyncManager* manager = SyncManager::Instance(); manager != nullptr) {
    const auto& folders = manager->GetSyncFolders();
    // About what one folder's record takes.
    list.reserve(folders.size() * 700 + 2);
    for (BaseTransfer* transfer : folders) {
      SyncFolder* folder = AsSyncFolder(transfer);
      if (folder == nullptr || folder->IsDeletePending()) continue;
      append(folder);
    }
  }
  list.push_back(']');
  reply = std::move(list);
  return kSuccess;
}

int32_t AddFolder(const BencEntity* params, std::string& reply) {
  const std::string* dir = TextParam(params, "dir");
  if (dir == nullptr) return kMissingParameter;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kInvalidParameter;
  FolderParams description;
  description.path = *dir;
  description.force = FlagParam(params, "force");
  description.selective = FlagParam(params, "selective_sync");
  description.mode = FlagParam(params, "virtual") ? kFolderModeVirtual : kFolderModeReadWrite;
  if (const std::string* secret = TextParam(params, "secret"); secret != nullptr) {
    // The parameters are the caller's: the secret is copied into its wiping
    // holder, and the request's own copy goes with the request.
    description.secret = Secrets::String(*secret);
  }
  std::optional<BencEntity> clusterInfo = ClusterInfoParam(params);
  if (!clusterInfo) return kInvalidParameter;
  description.clusterInfo = std::move(*clusterInfo);
  ErrorInfo error;
  BaseTransfer* folder = manager->AddFolder(description, error, &ApiFolderSettings());
  BencEntity answer(BENC_DICT);
  answer.InsertInt64("error", static_cast<int64_t>(error.sync_error));
  if (error.IsError() || folder == nullptr) {
    answer.InsertString("message", error.GetMessage());
  } else {
    answer.InsertInt64("id", static_cast<int64_t>(folder->transferId));
  }
  reply = answer.ToJson();
  return kSuccess;
}

int32_t AddFolderPath(const BencEntity* params, std::string& reply) {
  const std::string* path = TextParam(params, "path");
  const std::string* treePath = TextParam(params, "tree_path");
  if (params->Find("id") == nullptr || path == nullptr || treePath == nullptr) {
    return kMissingParameter;
  }
  BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  // Only a virtual folder's controller takes files by their path on disk.
  if (controller == nullptr || !controller->IsVirtualKind()) return kInvalidParameter;
  if (!SyncApiCommon::IsLocalPathAllowed(*path)) {
    reply = ErrorCodeReply(static_cast<int64_t>(SE_FS_RESTRICTED_AREA));
    return kSuccess;
  }
  controller->AddFile(*path, *treePath);
  reply = ErrorCodeReply(0);
  return kSuccess;
}

int32_t RemoveFolder(const BencEntity* params, std::string& reply) {
  if (!HasIdOrSecret(params)) return kMissingParameter;
  BaseTransfer* folder = FindFolderByParams(*params);
  if (folder == nullptr) return kInvalidParameter;
  if (folder->IsDeletePending()) return kFolderDeleting;
  SyncManager* manager = SyncManager::Instance();
  const bool removed =
      manager != nullptr && manager->RemoveSyncFolderById(folder->transferId, false);
  reply = ErrorCodeReply(removed ? 0 : 1);
  return kSuccess;
}

int32_t CleanFolder(const BencEntity* params, std::string& reply) {
  if (!HasIdOrSecret(params)) return kMissingParameter;
  SyncFolder* folder = AsSyncFolder(FindFolderByParams(*params));
  if (folder == nullptr || !folder->IsSelectiveSync() || folder->filesController == nullptr) {
    return kInvalidParameter;
  }
  folder->filesController->QueueCleanDownloadedFiles();
  reply = "{}";
  return kSuccess;
}

int32_t RemovePath(const BencEntity* params, std::string& reply) {
  const std::string* path = TextParam(params, "path");
  if (params->Find("id") == nullptr || path == nullptr) return kMissingParameter;
  const bool fromAll = FlagParam(params, "from_all");
  SYNC_ERROR code = SE_NO_ERROR;
  BaseTransfer* folder = FindFolderByParams(*params);
  const std::shared_ptr<SyncFilesController> controller =
      folder != nullptr ? folder->filesController : nullptr;
  if (controller == nullptr) {
    code = SE_INVALID_PARAMETER_VALUE;
  } else {
    SyncFileEntryTree& tree = controller->GetTree();
    SyncFileEntry* entry = tree.FindEntryByPath(&tree.GetRoot(), *path);
    if (entry == nullptr) {
      code = SE_OBJECT_NOT_FOUND;
    } else if (controller->strategy != nullptr) {
      controller->strategy->QueueRemovePath(entry, fromAll);
    }
  }
  reply = ErrorCodeReply(static_cast<int64_t>(code));
  return kSuccess;
}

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
