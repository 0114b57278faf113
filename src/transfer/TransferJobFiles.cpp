// A job's files: the refusals of jobs that take none, the credentials every
// cloud path needs before the first file is added, the listing of the tree's
// top level, and the entries and warnings a job adds to its tree.
#include <string>

#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "api/SyncCoreListener.h"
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

// The key of the path's credentials and the broader id they may be derived
// from, with the parts the key adds to a derived record.
template <typename Credentials>
struct CredentialsLookup;

template <>
struct CredentialsLookup<S3Credentials> {
  static std::string Key(const CloudPath::Root& root) { return root.GetComponent(1); }
  static std::string Fallback(const CloudPath::Root&) { return std::string(); }
  static void Complete(S3Credentials& record, const CloudPath::Root& root) {
    record.bucket = root.GetComponent(1);
  }
};
template <>
struct CredentialsLookup<GSCredentials> {
  static std::string Key(const CloudPath::Root& root) { return root.GetComponent(1); }
  static std::string Fallback(const CloudPath::Root&) { return std::string(); }
  static void Complete(GSCredentials& record, const CloudPath::Root& root) {
    record.bucket = root.GetComponent(1);
  }
};
template <typename AzureCredentials>
struct AzureLookup {
  static std::string Key(const CloudPath::Root& root) {
    return root.GetComponent(0) + "/" + root.GetComponent(1);
  }
  static std::string Fallback(const CloudPath::Root& root) { return root.GetComponent(0) + "/"; }
  static void Complete(AzureCredentials& record, const CloudPath::Root& root) {
    record.account = root.GetComponent(0);
    record.container = root.GetComponent(1);
  }
};
template <>
struct CredentialsLookup<AfCredentials> : AzureLookup<AfCredentials> {};
template <>
struct CredentialsLookup<AzCredentials> : AzureLookup<AzCredentials> {};
template <>
struct CredentialsLookup<ODCredentials> {
  static std::string Key(const CloudPath::Root& root) {
    return root.GetComponent(0) + "/" + root.GetComponent(1) + "/" + root.GetComponent(2);
  }
  static std::string Fallback(const CloudPath::Root& root) { return root.GetComponent(0) + "//"; }
  static void Complete(ODCredentials& record, const CloudPath::Root& root) {
    record.tenant = root.GetComponent(0);
    record.site = root.GetComponent(1);
    record.drive = root.GetComponent(2);
  }
};

// Whether the path has credentials, derived from the fallback id's (and kept
// under the path's own key) when only those are stored.
template <typename Credentials>
bool ResolvePathCredentials(const std::string& text, const CloudPath& path,
                            CloudStorage::CredentialsStorage<Credentials>& storage) {
  using Lookup = CredentialsLookup<Credentials>;
  if (storage.Get(Lookup::Key(path.GetRoot())).IsValid(false)) return true;
  const std::string fallback = Lookup::Fallback(path.GetRoot());
  Credentials derived = storage.Get(fallback);
  if (!derived.IsValid(false)) {
    LogMessage(LogCategory::kCore, "No credentials for %s", text.c_str());
    return false;
  }
  Lookup::Complete(derived, path.GetRoot());
  storage.Set(derived, true);
  LogMessage(LogCategory::kCore, "Extended credentials for %s from id '%s'", text.c_str(),
             fallback.c_str());
  return true;
}

bool HasCredentials(const std::string& text) {
  const CloudPath path(text, false);
  CloudStorage& store = CloudStorage::Instance();
  const std::string& provider = path.GetProvider();
  if (provider == "s3") return ResolvePathCredentials(text, path, store.s3);
  if (provider == "gs") return ResolvePathCredentials(text, path, store.gs);
  if (provider == "af") return ResolvePathCredentials(text, path, store.af);
  if (provider == "azure") return ResolvePathCredentials(text, path, store.azure);
  if (provider == "od") return ResolvePathCredentials(text, path, store.od);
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
    error = AddFilesError(SE_SM_INVALID_FOLDER_TYPE, "Adding files to slave transfer is not possible");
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
    if (!prefix.empty() && prefix.size() < name.size() && name.compare(0, prefix.size(), prefix) == 0) {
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
