#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"

// The process-wide store of cloud credentials: one storage per provider, each
// a map from a credentials key (CloudPath::GetCredentialsKey) to the
// provider's credentials. Any thread: each storage under its own mutex.
class CloudStorage {
 public:
  template <typename Credentials>
  class CredentialsStorage {
   public:
    // Told after a Set changed the storage, outside its mutex.
    using ChangeCallback = std::function<void()>;

    // A copy of the credentials stored under key, none when none are.
    std::optional<Credentials> Find(const std::string& key) const {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto found = entries_.find(key);
      if (found == entries_.end()) return std::nullopt;
      return found->second.record;
    }
    // A copy of the credentials stored under key, the default record when
    // none are.
    Credentials Get(const std::string& key) const {
      std::optional<Credentials> found = Find(key);
      return found.has_value() ? std::move(*found) : Credentials();
    }
    // Stores the record under its own key: a differing one is replaced
    // (and no longer counts as removed from the configuration), a new one
    // inserted; keep marks it to stay when the last connection using it
    // closes. The change callback runs when the record changed.
    void Set(const Credentials& record, bool keep) {
      ChangeCallback callback;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        Entry& entry = entries_[record.GetKey()];
        const bool changed = !entry.present || !(entry.record == record);
        if (changed) {
          entry.record = record;
          entry.present = true;
          entry.removed = false;
          callback = onChange_;
        }
        entry.kept = keep;
      }
      if (callback) callback();
    }
    void Erase(const std::string& key) {
      std::lock_guard<std::mutex> guard(mutex_);
      entries_.erase(key);
    }
    // Whether the record under key is kept past its last connection.
    bool IsKept(const std::string& key) const {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto found = entries_.find(key);
      return found != entries_.end() && found->second.kept;
    }
    void SetChangeCallback(ChangeCallback callback) {
      std::lock_guard<std::mutex> guard(mutex_);
      onChange_ = std::move(callback);
    }

   private:
    struct Entry {
      Credentials record;
      bool present = false;
      // Dropped from the configuration, not saved.
      bool removed = false;
      // Stays when the last cloud connection that uses it closes.
      bool kept = false;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    ChangeCallback onChange_;
  };

  static CloudStorage& Instance();

  // The endpoint host of the credentials of provider ("s3", "azure", "af",
  // "gs", "od") stored under key; when none are stored, the provider's
  // default one, after the line "No credentials \"<provider>\" for key
  // \"<key>\"" (debug category 0x8000). None for another provider.
  std::optional<std::string> GetEndpointHost(const std::string& provider,
                                             const std::string& key) const;

  CredentialsStorage<S3Credentials> s3;
  CredentialsStorage<AzCredentials> azure;
  CredentialsStorage<AfCredentials> af;
  CredentialsStorage<GSCredentials> gs;
  CredentialsStorage<ODCredentials> od;
};
