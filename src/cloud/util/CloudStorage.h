#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

class CloudCredentialsProvider;
class RunContext;

// What the store needs to know of each credentials type: its provider token
// (the policy's "type", log lines) and its list key under "cloud" in
// sync.dat.
template <typename Credentials>
struct CloudStorageTraits;
template <>
struct CloudStorageTraits<S3Credentials> {
  static constexpr const char* kProvider = "s3";
  static constexpr const char* kListKey = "s3_creds";
};
template <>
struct CloudStorageTraits<AfCredentials> {
  static constexpr const char* kProvider = "af";
  static constexpr const char* kListKey = "af_creds";
};
template <>
struct CloudStorageTraits<AzCredentials> {
  static constexpr const char* kProvider = "azure";
  static constexpr const char* kListKey = "az_creds";
};
template <>
struct CloudStorageTraits<GSCredentials> {
  static constexpr const char* kProvider = "gs";
  static constexpr const char* kListKey = "gs_creds";
};
template <>
struct CloudStorageTraits<ODCredentials> {
  static constexpr const char* kProvider = "od";
  static constexpr const char* kListKey = "od_creds";
};

// The process-wide store of what the cloud back-ends remember beyond one
// request: every cloud location's credentials (one storage per type, from
// storage key to credentials), the ids of unfinished multi-part uploads, the
// two renewing providers and their change listeners. It lives from static
// initialisation to process exit; sync.dat keeps it under "cloud".
//
// Threads: Init, Shutdown, Load, Save, SecondsTick, UpdateFromPolicy,
// RefreshCredentials and the secret protection on the core thread (or under
// the core lock); lookups, Set, RemoveTemporary and the upload ids on any
// thread. Each storage's mutex guards its entries and is released before the
// change callback runs; the listener mutex is held while the listeners run,
// and they never wait for the core lock (CloudCredentialsProvider).
class CloudStorage {
 public:
  using ChangeCallback = std::function<void()>;

  template <typename Credentials>
  class CredentialsStorage {
   public:
    using Traits = CloudStorageTraits<Credentials>;

    struct Entry {
      Credentials credentials;
      // Absent from the latest console policy: still used, no longer saved.
      bool stale = false;
      // Outlives the connections that use it; clear for the credentials a
      // console action brought for one connection.
      bool persistent = true;
    };

    explicit CredentialsStorage(ChangeCallback onChange) : onChange_(std::move(onChange)) {}

    // The HTTP request group of the requests signed with the credentials
    // under key: new credentials end them (HttpConnectionPool::EndRequests).
    static std::string RequestGroup(const std::string& key) {
      return std::string(Traits::kProvider) + ":" + key;
    }

    // The records under the type's list key of the "cloud" dictionary (the
    // older dictionary form by name too) replace the entries; no
    // notification.
    void Load(const BencodedDict& cloud) {
      std::map<std::string, Entry> fresh;
      const BencEntity* value = cloud.Find(Traits::kListKey);
      if (value != nullptr && value->IsList()) {
        for (const auto& item : value->AsList()) {
          const BencodedDict* record = item.GetDict();
          if (record == nullptr) continue;
          Credentials credentials;
          credentials.Load(*record, std::string());
          fresh[credentials.GetKey()].credentials = credentials;
        }
      } else if (value != nullptr && value->IsDict()) {
        for (const auto& [name, record] : value->GetMapUnchecked()) {
          if (!record.IsDict()) continue;
          fresh[name].credentials.Load(record.AsDict(), name);
        }
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.swap(fresh);
      }
    }

    // A list of the entries that are not stale, when there is any entry.
    // Temporary entries are left out: an action's credentials for one
    // connection are not kept for good.
    void Save(BencodedDict& cloud) const {
      std::lock_guard<std::mutex> guard(mutex_);
      if (entries_.empty()) return;
      BencodedList& list = cloud.InsertList(Traits::kListKey)->AsList();
      for (const auto& [key, entry] : entries_) {
        if (entry.stale || !entry.persistent) continue;
        entry.credentials.Save(*list.AppendDict());
      }
    }

    // The policy's records of this type that are valid become the entries
    // (unchanged ones kept as they are); the others turn stale. One
    // notification when something changed.
    void UpdateFromPolicy(const BencodedList& storages) {
      std::map<std::string, Credentials> fresh;
      for (const auto& item : storages) {
        const BencodedDict* record = item.GetDict();
        if (record == nullptr) continue;
        const BencEntity* type = record->Find("type");
        if (type == nullptr || !type->IsString() ||
            record->GetStringView("type") != Traits::kProvider) {
          continue;
        }
        Credentials credentials(*record);
        if (!credentials.IsValid(false)) continue;
        const std::string key = credentials.GetKey();
        fresh.insert_or_assign(key, std::move(credentials));
      }
      bool changed = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [key, credentials] : fresh) {
          auto found = entries_.find(key);
          if (found == entries_.end()) {
            entries_[key].credentials = credentials;
            changed = true;
          } else {
            if (!(found->second.credentials == credentials)) {
              found->second.credentials = credentials;
              changed = true;
            }
            found->second.stale = false;
            found->second.persistent = true;
          }
        }
        for (auto& [key, entry] : entries_) {
          if (fresh.find(key) == fresh.end()) entry.stale = true;
        }
      }
      if (changed && onChange_) onChange_();
    }

    // Stores credentials under their key. A persistent Set makes the entry
    // persistent; a temporary one never makes a persistent entry temporary
    // (a console test with a folder's own credentials must not take them
    // away from the folder when its connection closes).
    void Set(const Credentials& credentials, bool persistent) {
      const std::string key = credentials.GetKey();
      bool changed = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
          Entry& entry = entries_[key];
          entry.credentials = credentials;
          entry.persistent = persistent;
          changed = true;
        } else {
          if (!(found->second.credentials == credentials)) {
            found->second.credentials = credentials;
            changed = true;
          }
          found->second.stale = false;
          if (persistent) found->second.persistent = true;
        }
      }
      if (changed && onChange_) onChange_();
    }

    // Erases the entry under key when it is temporary; notifies then.
    void RemoveTemporary(const std::string& key) {
      bool erased = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end() && !found->second.persistent) {
          entries_.erase(found);
          erased = true;
        }
      }
      if (erased && onChange_) onChange_();
    }

    // Changes the credentials under key in place, under the mutex (the
    // function must not call back into this storage), and notifies when the
    // function answers true: for the fields that equality leaves out, such
    // as a token's expiration.
    bool Modify(const std::string& key, const std::function<bool(Credentials&)>& function) {
      bool changed = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end()) changed = function(found->second.credentials);
      }
      if (changed && onChange_) onChange_();
      return changed;
    }

    // Every entry's credentials in key order, changeable in place, under the
    // mutex: the function must not call back into this storage. No
    // notification.
    void ForEach(const std::function<void(Credentials&)>& function) {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& [key, entry] : entries_) function(entry.credentials);
    }

    // A copy of the entry under key, none when there is none.
    std::optional<Entry> FindEntry(const std::string& key) const {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto found = entries_.find(key);
      if (found == entries_.end()) return std::nullopt;
      return found->second;
    }
    // A copy of the credentials under key, the default ones when none are
    // stored (valid or not).
    Credentials Get(const std::string& key) const {
      std::optional<Entry> found = FindEntry(key);
      return found.has_value() ? std::move(found->credentials) : Credentials();
    }
    void Erase(const std::string& key) {
      std::lock_guard<std::mutex> guard(mutex_);
      entries_.erase(key);
    }
    // Empties the storage without a notification (tests).
    void Clear() {
      std::map<std::string, Entry> old;
      std::lock_guard<std::mutex> guard(mutex_);
      entries_.swap(old);
    }
    size_t Size() const {
      std::lock_guard<std::mutex> guard(mutex_);
      return entries_.size();
    }

   private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    ChangeCallback onChange_;
  };

  static CloudStorage& Instance();

  CloudStorage(const CloudStorage&) = delete;
  CloudStorage& operator=(const CloudStorage&) = delete;

  // The S3 provider, then the OneDrive provider (their order is their index
  // for RefreshCredentials).
  void Init(std::shared_ptr<RunContext> context);
  void Shutdown();
  // The "cloud" dictionary of sync.dat: the five storages, the upload ids,
  // then each provider's Init.
  void Load(const BencodedDict& cloud);
  // Fills a fresh "cloud" dictionary; "uploads" always.
  void Save(BencodedDict& cloud);
  void SecondsTick();
  // The console policy's "storages" list, storage by storage.
  void UpdateFromPolicy(const BencodedList& storages);
  // The provider at index (0 S3, 1 OneDrive) refreshes; none without it.
  void RefreshCredentials(size_t provider);

  template <typename Credentials>
  const std::shared_ptr<CredentialsStorage<Credentials>>& GetStorage() const;

  // A copy of the valid credentials under key; the default (invalid) ones
  // after the line "No credentials \"<provider>\" for key \"<key>\"".
  template <typename Credentials>
  Credentials GetCredentials(const std::string& key) const;

  void AddListener(ChangeCallback callback, const void* owner);
  // Exactly one listener of owner must be registered (fatal otherwise).
  void RemoveListener(const void* owner);
  void NotifyListeners();

  std::string GetUploadId(const std::string& objectKey) const;
  void SetUploadId(const std::string& objectKey, const std::string& uploadId);
  // Every entry with this id, whatever its key.
  void RemoveUploadId(const std::string& uploadId);
  // True once after the upload ids changed: an upload resumes after a kill
  // of the agent only when its id reached sync.dat, so the core thread
  // saves it at once rather than at the save interval.
  bool TakeUploadIdsChanged();

  // The record keys of the five types that hold secrets.
  static const std::set<std::string>& GetSecretKeys();
  // Secret keys' values replaced by their stored form (under the settings
  // key), in place; other keys untouched.
  static void ProtectSecrets(BencodedDict& record);
  static void ProtectSecretsInList(BencodedList& records);
  static BencEntity CopyWithProtectedSecrets(const BencodedDict& record);

  // The endpoint host of the credentials that serve path ("cloud:" + a
  // provider); the provider's default one when none are stored; none for a
  // text without one of the five providers.
  std::optional<std::string> GetEndpointHost(const std::string& path) const;

 private:
  CloudStorage();
  ~CloudStorage();

  // Lexicographic over the bytes up to the first zero byte.
  struct CStringOrder {
    bool operator()(const std::string& a, const std::string& b) const {
      return std::strcmp(a.c_str(), b.c_str()) < 0;
    }
  };

  std::shared_ptr<RunContext> context_;
  mutable std::mutex uploadMutex_;
  std::map<std::string, std::string, CStringOrder> uploads_;
  bool uploadsChanged_ = false;
  std::mutex listenerMutex_;
  std::map<const void*, ChangeCallback> listeners_;
  std::vector<std::unique_ptr<CloudCredentialsProvider>> providers_;
  std::shared_ptr<CredentialsStorage<ODCredentials>> od_;
  std::shared_ptr<CredentialsStorage<GSCredentials>> gs_;
  std::shared_ptr<CredentialsStorage<AzCredentials>> az_;
  std::shared_ptr<CredentialsStorage<AfCredentials>> af_;
  std::shared_ptr<CredentialsStorage<S3Credentials>> s3_;
};

template <>
inline const std::shared_ptr<CloudStorage::CredentialsStorage<S3Credentials>>&
CloudStorage::GetStorage<S3Credentials>() const {
  return s3_;
}
template <>
inline const std::shared_ptr<CloudStorage::CredentialsStorage<AfCredentials>>&
CloudStorage::GetStorage<AfCredentials>() const {
  return af_;
}
template <>
inline const std::shared_ptr<CloudStorage::CredentialsStorage<AzCredentials>>&
CloudStorage::GetStorage<AzCredentials>() const {
  return az_;
}
template <>
inline const std::shared_ptr<CloudStorage::CredentialsStorage<GSCredentials>>&
CloudStorage::GetStorage<GSCredentials>() const {
  return gs_;
}
template <>
inline const std::shared_ptr<CloudStorage::CredentialsStorage<ODCredentials>>&
CloudStorage::GetStorage<ODCredentials>() const {
  return od_;
}

// The provider token of a credentials type, for log lines.
void LogNoCloudCredentials(const char* provider, const std::string& key);

template <typename Credentials>
Credentials CloudStorage::GetCredentials(const std::string& key) const {
  std::shared_ptr<CredentialsStorage<Credentials>> storage = GetStorage<Credentials>();
  Credentials copy = storage->Get(key);
  if (copy.IsValid(false)) return copy;
  LogNoCloudCredentials(CloudStorageTraits<Credentials>::kProvider, key);
  return Credentials();
}
