// A job's files: the refusals of jobs that take none, the credentials every
// cloud path needs before the first file is added, the listing of the tree's
// top level, and the entries and warnings a job adds to its tree.
#include <string>

#include "api/SyncCoreListener.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"

namespace {

ErrorInfo AddFilesError(SYNC_ERROR code, const std::string& text) {
  ErrorInfo error(code, text);
  error.http_code = 200;
  return error;
}

// The key of the path's credentials, the broader id they may be derived
// from, and the derivation for the path.
template <typename Credentials>
struct CredentialsLookup;

template <>
struct CredentialsLookup<S3Credentials> {
  static std::string Key(const CloudPath& path) { return S3Credentials::KeyFromPath(path); }
  static std::string Fallback(const CloudPath&) { return std::string(); }
  static S3Credentials Derive(const S3Credentials& wide, const CloudPath& path) {
    return S3Credentials(wide, Key(path));
  }
};
template <>
struct CredentialsLookup<GSCredentials> {
  static std::string Key(const CloudPath& path) { return GSCredentials::KeyFromPath(path); }
  static std::string Fallback(const CloudPath&) { return std::string(); }
  static GSCredentials Derive(const GSCredentials& wide, const CloudPath& path) {
    return GSCredentials::ForBucket(wide, Key(path));
  }
};
template <typename AzureCredentials>
struct AzureLookup {
  static std::string Key(const CloudPath& path) { return AzureCredentials::GetKeyForPath(path); }
  static std::string Fallback(const CloudPath& path) {
    return AzureCredentials::GetAccountKeyForPath(path);
  }
  static AzureCredentials Derive(const AzureCredentials& wide, const CloudPath& path) {
    return AzureCredentials::Extend(wide, Key(path));
  }
};
template <>
struct CredentialsLookup<AfCredentials> : AzureLookup<AfCredentials> {};
template <>
struct CredentialsLookup<AzCredentials> : AzureLookup<AzCredentials> {};
template <>
struct CredentialsLookup<ODCredentials> {
  static std::string Key(const CloudPath& path) { return path.GetRoot().path; }
  static std::string Fallback(const CloudPath& path) { return path.GetFirstRootComponent() + "//"; }
  static ODCredentials Derive(const ODCredentials& wide, const CloudPath& path) {
    return ODCredentials::ForPath(wide, Key(path));
  }
};

// Whether the path has credentials, derived from the fallback id's (and kept
// under the path's own key) when only those are stored.
template <typename Credentials>
bool ResolvePathCredentials(const std::string& text, const CloudPath& path) {
  using Lookup = CredentialsLookup<Credentials>;
  CloudStorage::CredentialsStorage<Credentials>& storage =
      *CloudStorage::Instance().GetStorage<Credentials>();
  if (storage.Get(Lookup::Key(path)).IsValid(false)) return true;
  const std::string fallback = Lookup::Fallback(path);
  const Credentials wide = storage.Get(fallback);
  if (!wide.IsValid(false)) {
    LogMessage(LogCategory::kCore, "No credentials for %s", text.c_str());
    return false;
  }
  storage.Set(Lookup::Derive(wide, path), true);
  LogMessage(LogCategory::kCore, "Extended credentials for %s from id '%s'", text.c_str(),
             fallback.c_str());
  return true;
}

bool HasCredentials(const std::string& text) {
  const CloudPath path(text, false);
  const std::string& provider = path.GetProvider();
  if (provider == "s3") return ResolvePathCredentials<S3Credentials>(text, path);
  if (provider == "gs") return ResolvePathCredentials<GSCredentials>(text, path);
  if (provider == "af") return ResolvePathCredentials<AfCredentials>(text, path);
  if (provider == "azure") return ResolvePathCredentials<AzCredentials>(text, path);
  if (provider == "od") return ResolvePathCredentials<ODCredentials>(text, path);
  return false;
}

}  // namespace

bool TransferJob::AddFiles(const BencodedDict& files, ErrorInfo& error) {
  if (jobState != kWaitingCommit) {
    error = AddFilesError(SE_SM_INVALID_FOLDER_TYPE,
                          "Adding files to committed transfer is not possible");
    return false;
  }
  if (!CanAddFiles()) {
    error =
        AddFilesError(SE_SM_INVALID_FOLDER_TYPE, "Adding files to slave transfer is not possible");
    return false;
  }
  const BencMap& entries = files.AsEntity().GetMapUnchecked();
  for (const auto& [path, value] : entries) {
    if (!CloudPath::IsCloudPath(path) || HasCredentials(path)) continue;
    error = AddFilesError(SE_MISSING_REQUIRED_PARAMETER, "Missing credentials for path " + path);
    return false;
  }
  for (const auto& [path, value] : entries) {
    if (!AddFile(path, value.GetString(), true, &error)) return false;
  }
  return true;
}

TransferJob::JobFiles TransferJob::GetJobFiles() const {
  JobFiles result;
  result.path = GetPath();
  if (!filesController) return result;
  const FileEntryArray* children = filesController->GetTree().GetRoot().GetChildrenArray();
  if (children == nullptr) return result;
  const char separator = filesController->GetSeparator();
  for (uint32_t i = 0; i < children->Size(); ++i) {
    const SyncFileEntry* child = children->At(i);
    if (ignoreList_.IsIgnored(child->GetPath(separator))) continue;
    std::string name = child->GetDiskName();
    const std::string& prefix = result.path;
    if (!prefix.empty() && prefix.size() < name.size() &&
        name.compare(0, prefix.size(), prefix) == 0) {
      name.erase(0, prefix.size() + 1);
    }
    result.files.push_back(std::move(name));
  }
  return result;
}

void TransferJob::NotifyLocalFileUpdated(SyncFileEntry* entry) {
  if (entry == nullptr || !folderState->AddFileModifiedWarning(*entry)) return;
  GetListeners().Fire(&SyncCoreListener::OnLocalFileUpdated, *entry,
                      static_cast<BaseTransfer*>(this));
  GetListeners().Fire(&SyncCoreListener::OnFileModified, *entry, static_cast<BaseTransfer*>(this));
}

void TransferJob::CreateServiceEntry(const std::string& payload, const std::string& name,
                                     int64_t time) {
  if (filesController) filesController->CreateServiceEntry(payload, name, time);
}
