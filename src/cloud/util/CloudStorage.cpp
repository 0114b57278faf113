/*
 * Holds cloud credentials, multipart upload ids, the renewing providers and the change listeners
 * in one process-wide object. Init must run before Load, because Load fills the five storages and
 * then initialises just the providers that exist by then. A change in a storage travels through
 * one shared callback to NotifyListeners, which runs the registered callbacks. Upload ids have
 * their own mutex and a changed flag that Save leaves alone. The remaining functions replace
 * secrets in records by their stored form, and pick a credentials type from a path's provider
 * token to find its endpoint.
 */
#include "cloud/util/CloudStorage.h"

#include "cloud/od/ODCredentialsProvider.h"
#include "cloud/s3/S3CredentialsProvider.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CredentialsRecord.h"
#include "core/CoreLock.h"
#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "util/BencEntity.h"

namespace {

// The secret protection works on records the console sent, which the core
// thread handles.
void CheckSecretsThread() {
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
}

// A secret that is not a string is handled as an empty one, so the value is a stored-form string
// afterwards whatever its type was.
void ProtectValue(BencEntity& value) {
  Secrets::String secret(value.IsString() ? std::string(value.GetStringView()) : std::string());
  value.TakeString(secret.ToStored());
}

template <typename Credentials>
std::optional<std::string> EndpointFor(const CloudStorage& store, const std::string& key) {
  // The entry is a copy, so the storage's mutex is already free when the endpoint is read. Stale
  // or incomplete entries answer too: unlike GetCredentials, this lookup does not ask IsValid.
  const std::optional<typename CloudStorage::CredentialsStorage<Credentials>::Entry> entry =
      store.GetStorage<Credentials>()->FindEntry(key);
  if (entry.has_value()) return entry->credentials.endpoint;
  LogNoCloudCredentials(CloudStorageTraits<Credentials>::kProvider, key);
  return Credentials().endpoint;
}

}  // namespace

void LogNoCloudCredentials(const char* provider, const std::string& key) {
  LogDebug(LogCategory::kCore, "No credentials \"%S\" for key \"%s\"", provider, key.c_str());
}

CloudStorage& CloudStorage::Instance() {
  // The language initialises a local static once, even when several threads make the first call
  // together.
  static CloudStorage instance;
  return instance;
}

CloudStorage::CloudStorage() {
  // All five storages share this callback, so a listener learns that something changed but not
  // which type or key.
  ChangeCallback notify = [this] { NotifyListeners(); };
  s3_ = std::make_shared<CredentialsStorage<S3Credentials>>(notify);
  af_ = std::make_shared<CredentialsStorage<AfCredentials>>(notify);
  az_ = std::make_shared<CredentialsStorage<AzCredentials>>(notify);
  gs_ = std::make_shared<CredentialsStorage<GSCredentials>>(notify);
  od_ = std::make_shared<CredentialsStorage<ODCredentials>>(notify);
}

CloudStorage::~CloudStorage() {
  s3_.reset();
  af_.reset();
  az_.reset();
  gs_.reset();
  od_.reset();
  providers_.clear();
}

void CloudStorage::Init(std::shared_ptr<RunContext> context) {
  context_ = std::move(context);
  // Init appends: a second call without Shutdown between them would make SecondsTick drive each
  // provider twice.
  providers_.push_back(std::make_unique<S3CredentialsProvider>(context_));
  providers_.push_back(std::make_unique<ODCredentialsProvider>(context_));
}

// The storages and upload ids stay, so lookups and Save still work after this.
void CloudStorage::Shutdown() {
  context_.reset();
  providers_.clear();
}

void CloudStorage::Load(const BencodedDict& cloud) {
  s3_->Load(cloud);
  af_->Load(cloud);
  az_->Load(cloud);
  gs_->Load(cloud);
  od_->Load(cloud);
  const BencEntity* uploads = cloud.Find("uploads");
  if (uploads != nullptr && uploads->IsDict()) {
    std::lock_guard<std::mutex> guard(uploadMutex_);
    // Ids from the file are merged into the map, replacing those under the same key. The changed
    // flag stays as it was, since these ids are already on disk.
    for (const auto& [key, id] : uploads->GetMapUnchecked()) {
      if (id.IsString()) uploads_[key] = id.GetString();
    }
  }
  // This comes last so that a provider's Init finds the storages filled.
  for (const std::unique_ptr<CloudCredentialsProvider>& provider : providers_) provider->Init();
}

void CloudStorage::Save(BencodedDict& cloud) {
  s3_->Save(cloud);
  af_->Save(cloud);
  az_->Save(cloud);
  gs_->Save(cloud);
  od_->Save(cloud);
  BencodedDict& uploads = cloud.InsertDict("uploads")->AsDict();
  std::lock_guard<std::mutex> guard(uploadMutex_);
  for (const auto& [key, id] : uploads_) uploads.InsertString(key, id);
}

void CloudStorage::SecondsTick() {
  for (const std::unique_ptr<CloudCredentialsProvider>& provider : providers_) {
    provider->SecondsTick();
  }
}

void CloudStorage::UpdateFromPolicy(const BencodedList& storages) {
  s3_->UpdateFromPolicy(storages);
  af_->UpdateFromPolicy(storages);
  az_->UpdateFromPolicy(storages);
  gs_->UpdateFromPolicy(storages);
  od_->UpdateFromPolicy(storages);
}

void CloudStorage::RefreshCredentials(size_t provider) {
  // The bound makes the call do nothing before Init and after Shutdown, when the list is empty.
  if (provider < providers_.size()) providers_[provider]->RefreshCredentials();
}

void CloudStorage::AddListener(ChangeCallback callback, const void* owner) {
  // Declared before the guard, so the replaced callback is destroyed after the mutex is released;
  // whatever its captures do on destruction cannot meet the held lock.
  ChangeCallback replaced;
  std::lock_guard<std::mutex> guard(listenerMutex_);
  ChangeCallback& slot = listeners_[owner];
  replaced.swap(slot);
  slot = std::move(callback);
}

void CloudStorage::RemoveListener(const void* owner) {
  // NotifyListeners holds this mutex while callbacks run, so removal waits for a running round,
  // and the owner may be destroyed once this returns. A callback that added or removed a listener
  // would lock the same non-recursive mutex again.
  std::lock_guard<std::mutex> guard(listenerMutex_);
  if (listeners_.erase(owner) != 1) ASSERT_FATAL();
}

void CloudStorage::NotifyListeners() {
  std::lock_guard<std::mutex> guard(listenerMutex_);
  for (const auto& [owner, callback] : listeners_) {
    if (callback) callback();
  }
}

std::string CloudStorage::GetUploadId(const std::string& objectKey) const {
  std::lock_guard<std::mutex> guard(uploadMutex_);
  const auto found = uploads_.find(objectKey);
  // An empty string stands for no stored upload.
  return found == uploads_.end() ? std::string() : found->second;
}

void CloudStorage::SetUploadId(const std::string& objectKey, const std::string& uploadId) {
  std::lock_guard<std::mutex> guard(uploadMutex_);
  std::string& stored = uploads_[objectKey];
  // Compared before the assignment, so storing the same id again does not ask for another save. A
  // new key starts out empty and counts as a change as soon as its id is not empty.
  if (stored != uploadId) uploadsChanged_ = true;
  stored = uploadId;
}

void CloudStorage::RemoveUploadId(const std::string& uploadId) {
  std::lock_guard<std::mutex> guard(uploadMutex_);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second == uploadId) {
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = uploads_.erase(it);
      uploadsChanged_ = true;
    } else {
      ++it;
    }
  }
}

bool CloudStorage::TakeUploadIdsChanged() {
  std::lock_guard<std::mutex> guard(uploadMutex_);
  // Reading and clearing under one lock keeps an id set by another thread from being lost between
  // the two steps.
  const bool changed = uploadsChanged_;
  uploadsChanged_ = false;
  return changed;
}

const std::set<std::string>& CloudStorage::GetSecretKeys() {
  // Outside the static's initialiser, so the check runs on each call and not just the first.
  CheckSecretsThread();
  static const std::set<std::string> kKeys = [] {
    std::set<std::string> keys;
    for (const auto* list : {&S3Credentials::GetSecretKeys(), &AfCredentials::GetSecretKeys(),
                             &AzCredentials::GetSecretKeys(), &GSCredentials::GetSecretKeys(),
                             &ODCredentials::GetSecretKeys()}) {
      keys.insert(list->begin(), list->end());
    }
    return keys;
  }();
  return kKeys;
}

void CloudStorage::ProtectSecrets(BencodedDict& record) {
  const std::set<std::string>& secretKeys = GetSecretKeys();
  // The settings key has to exist before ProtectValue asks for the stored form made with it.
  CredentialsRecord::EnsureSettingsKey();
  for (auto& [key, value] : record.AsEntity().GetMapUnchecked()) {
    if (secretKeys.count(key) != 0) ProtectValue(value);
  }
}

void CloudStorage::ProtectSecretsInList(BencodedList& records) {
  for (auto& item : records) {
    BencodedDict* record = item.GetDict();
    if (record != nullptr) ProtectSecrets(*record);
  }
}

BencEntity CloudStorage::CopyWithProtectedSecrets(const BencodedDict& record) {
  BencEntity copy(record.AsEntity());
  if (copy.IsDict()) ProtectSecrets(copy.AsDict());
  return copy;
}

std::optional<std::string> CloudStorage::GetEndpointHost(const std::string& path) const {
  const CloudPath parsed(path, false);
  const std::string& provider = parsed.GetProvider();
  if (provider == "s3")
    return EndpointFor<S3Credentials>(*this, S3Credentials::KeyFromPath(parsed));
  if (provider == "azure") {
    return EndpointFor<AzCredentials>(*this, AzCredentials::GetKeyForPath(parsed));
  }
  if (provider == "af") {
    return EndpointFor<AfCredentials>(*this, AfCredentials::GetKeyForPath(parsed));
  }
  if (provider == "gs")
    return EndpointFor<GSCredentials>(*this, GSCredentials::KeyFromPath(parsed));
  // This type is looked up by the path's root, where the others derive a key from the whole parsed
  // path.
  if (provider == "od") return EndpointFor<ODCredentials>(*this, parsed.GetRoot().path);
  return std::nullopt;
}
