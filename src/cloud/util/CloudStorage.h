#pragma once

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
    // A copy of the credentials stored under key, none when none are.
    std::optional<Credentials> Find(const std::string& key) const {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto found = entries_.find(key);
      if (found == entries_.end()) return std::nullopt;
      return found->second;
    }
    void Set(const std::string& key, Credentials credentials) {
      std::lock_guard<std::mutex> guard(mutex_);
      entries_[key] = std::move(credentials);
    }
    void Erase(const std::string& key) {
      std::lock_guard<std::mutex> guard(mutex_);
      entries_.erase(key);
    }

   private:
    mutable std::mutex mutex_;
    std::map<std::string, Credentials> entries_;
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
