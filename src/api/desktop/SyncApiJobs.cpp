// The APIv1 transfer job methods: creating jobs, giving them scripts and
// committing them, and the jobs the console left waiting for a path.
#include <cstdlib>
#include <memory>
#include <string>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiCommon.h"
#include "api/desktop/SyncApiDescriptions.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/ErrorInfo.h"
#include "core/FolderKey.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/MasterTransferJob.h"
#include "transfer/SlaveTransferJob.h"
#include "transfer/TransferJob.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace SyncApi {
namespace {

// The settings of every job made through this API.
BencEntity JobSettings() {
  BencEntity settings(BENC_DICT);
  settings.InsertBool("net.tls.require_mc_tokens", false);
  return settings;
}

// The key of add_transfer: the given secret, else a new read-write one.
std::shared_ptr<FolderKey> MakeJobKey(const std::string* secret) {
  const int32_t algorithm =
      TransferSettings::Global().GetInt(TransferSettings::kTransferJobHashingAlgo);
  if (secret != nullptr) return FolderKey::Create(*secret, algorithm);
  return FolderKey::FromSecretString(SyncSecret::GenerateNew(), algorithm);
}

// The job type add_transfer makes when none is given: a read-write secret
// sends (a plain master without a folder, a continuous one from a folder),
// any other receives.
int32_t DefaultJobType(const FolderKey& key, const std::string& dir) {
  const bool readWrite = key.GetSecret()->IsReadWrite();
  if (readWrite && dir.empty()) return TransferJob::kMaster;
  return readWrite ? TransferJob::kContinuousMaster : TransferJob::kSlave;
}

// cluster_info as given, its secret kept only in the protected stored form;
// nothing for a text that is not a non-empty object. False for a text that
// does not parse whole: the call is refused before anything is made.
bool AddClusterInfo(const std::string* text, BencEntity& settings) {
  if (text == nullptr || text->empty()) return true;
  BencEntity info = JsonToBenc(*text);
  if (info.GetKind() == BENC_NONE) return false;
  if (!info.IsDict() || info.GetMapUnchecked().empty()) return true;
  if (BencEntity* secret = info.Find("secret"); secret != nullptr && secret->IsString()) {
    secret->EncryptSecretValue();
  }
  settings.Insert("cluster_info", std::move(info));
  return true;
}

std::string JobReply(const ErrorInfo& error, const BaseTransfer* job) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", error.sync_error);
  if (error.IsError() || job == nullptr) {
    reply.InsertString("message", error.ToString());
  } else {
    reply.InsertInt64("id", static_cast<int64_t>(job->transferId));
  }
  return reply.ToJson();
}

// The text after the last "/".
std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What get_transfers adds to the transfer description of a job.
void DescribeJob(const TransferJob& job, BencodedDict& out) {
  const int32_t type = job.GetJobType();
  const bool master = type == TransferJob::kMaster || type == TransferJob::kContinuousMaster;
  out.InsertString("job_type", master ? "master" : "slave");
  out.InsertString("state", job.GetStateName());
  out.InsertInt("state_num", job.GetJobState());
  out.InsertInt64("expiration", job.GetExpiration());
  out.InsertInt64("finish_time", job.GetFinishTime());
  // Scripts' output goes to the job's event log; no log file is kept.
  out.InsertString("script_log_file", "");
  out.InsertString("script_status_file", FileName(job.GetStatusFilePath()));
  if (const auto* sender = dynamic_cast<const MasterTransferJob*>(&job); sender != nullptr) {
    BencEntity* paths = out.InsertList("paths");
    for (const MasterTransferJob::PathEntry& entry : sender->GetPathList().entries) {
      BencodedDict* pair = paths->AsList().AppendDict();
      pair->InsertString("disk_path", entry.path);
      pair->InsertString("tree_path", entry.treePath);
    }
  } else if (type == TransferJob::kSlave) {
    out.InsertString("dir", job.GetJobPath());
  }
}

}  // namespace

int32_t GetTransfers(const BencEntity*, std::string& reply) {
  BencEntity list(BENC_LIST);
  if (SyncManager* manager = SyncManager::Instance(); manager != nullptr) {
    for (BaseTransfer* transfer : manager->GetTransferJobs()) {
      auto* job = dynamic_cast<TransferJob*>(transfer);
      if (job == nullptr) continue;
      BencodedDict* description = list.AsList().AppendDict();
      DescribeTransfer(*job, *description);
      DescribeJob(*job, *description);
    }
  }
  reply = list.ToJson();
  return kSuccess;
}

BencEntity MakeCommandScripts(const std::string& text) {
  struct System {
    const char* key;
    const char* shell;
    const char* ext;
  };
  static constexpr System kSystems[] = {
      {"win", "cmd.exe /q /c", "cmd"},
      {"osx", "/bin/sh", "sh"},
      {"linux", "/bin/sh", "sh"},
  };
  BencEntity scripts(BENC_DICT);
  for (const System& system : kSystems) {
    BencEntity* entry = scripts.InsertDict(system.key);
    entry->InsertString("shell", system.shell);
    entry->InsertString("ext", system.ext);
    entry->InsertString("script", text);
  }
  return scripts;
}

int32_t AddTransfer(const BencEntity* params, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return kInvalidParameter;
  const std::string* typeText = TextParam(params, "type");
  const uint32_t givenType =
      typeText != nullptr ? static_cast<uint32_t>(atoi(typeText->c_str())) : 0;
  if (givenType > TransferJob::kScriptOnly) {
    LogDebug(LogCategory::kLocalApi, "APIv1: got invalid transfer type %d",
             static_cast<int32_t>(givenType));
    return kInvalidParameter;
  }
  const std::string* dirText = TextParam(params, "dir");
  const std::string dir = dirText != nullptr ? *dirText : std::string();
  std::shared_ptr<FolderKey> key = MakeJobKey(TextParam(params, "secret"));
  if (key == nullptr) {
    reply = JobReply(ErrorInfo(SE_SM_INVALID_SECRET), nullptr);
    return kSuccess;
  }
  const int32_t type =
      typeText != nullptr ? static_cast<int32_t>(givenType) : DefaultJobType(*key, dir);
  const bool commit = params->Find("commit") != nullptr;
  // A slave takes no commit: refused before anything is made.
  if (commit && type == TransferJob::kSlave) return kInvalidParameter;

  BencEntity settings = JobSettings();
  if (!AddClusterInfo(TextParam(params, "cluster_info"), settings)) return kInvalidParameter;
  ErrorInfo error;
  BaseTransfer* created = manager->CreateTransferJob(type, std::move(key), dir, error, &settings);
  auto* job = dynamic_cast<TransferJob*>(created);
  if (job != nullptr) {
    const BencEntity* files = params->Find("files");
    if (files != nullptr && files->IsDict() && type != TransferJob::kSlave) {
      std::string refused;
      const bool allowed = SyncApiCommon::AreFilePathsAllowed(*files, &refused);
      if (!allowed) error = ErrorInfo(SE_FS_RESTRICTED_AREA, "The path is not allowed: " + refused);
      if (!allowed || !job->AddFiles(files->AsDict(), error)) {
        // The job goes again; the sources it was given stay where they are.
        manager->RemoveTransfer(job, false);
        job = nullptr;
      }
    } else if (commit) {
      job->Commit();
    }
  }
  if (job != nullptr) SyncApiCommon::MarkStateDirty();
  reply = JobReply(error, job);
  return kSuccess;
}

int32_t SetTransferCommand(const BencEntity* params, std::string& reply) {
  if (params->Find("id") == nullptr) return kMissingParameter;
  const std::string* command = TextParam(params, "command");
  if (command == nullptr) return kMissingParameter;
  auto* job = dynamic_cast<TransferJob*>(TransferLocator::FromParams(*params).FindJob());
  if (job == nullptr) return kInvalidParameter;
  const std::string* master = TextParam(params, "master_command");
  const std::string* complete = TextParam(params, "complete_command");
  const bool commit = params->Find("commit") != nullptr;
  // A slave runs no master command and takes no commit: refused whole, so
  // that nothing of the call is half applied.
  if (job->GetJobType() == TransferJob::kSlave &&
      ((master != nullptr && !master->empty()) || commit)) {
    return kInvalidParameter;
  }
  if (!command->empty()) job->SetCommand(MakeCommandScripts(*command));
  if (master != nullptr && !master->empty()) job->SetMasterCommand(MakeCommandScripts(*master));
  if (complete != nullptr && !complete->empty()) {
    job->SetCompleteCommand(MakeCommandScripts(*complete));
  }
  if (commit) job->Commit();
  SyncApiCommon::MarkStateDirty();
  reply = SyncApiCommon::ErrorCodeReply(0);
  return kSuccess;
}

// The console client keeps no list of postponed jobs in this build: there
// are none to list or to give a path.
int32_t GetPostponedJobs(const BencEntity*, std::string& reply) {
  reply = BencEntity(BENC_LIST).ToJson();
  return kSuccess;
}

int32_t SetPostponedJobPath(const BencEntity* params, std::string& reply) {
  const std::string* path = TextParam(params, "path");
  if (path == nullptr || path->empty()) return kMissingParameter;
  const std::string* shareId = TextParam(params, "share_id");
  if (shareId == nullptr || shareId->empty()) return kMissingParameter;
  BencEntity answer(BENC_DICT);
  answer.InsertInt64("error", SE_OBJECT_NOT_FOUND);
  answer.InsertString("message", "Job entry not found");
  reply = answer.ToJson();
  return kSuccess;
}

}  // namespace SyncApi
