/*
 * Ties the change listener to the provider's lifetime: the same this pointer registers and removes
 * it.
 */
#include "cloud/util/CloudCredentialsProvider.h"

#include <utility>

#include "cloud/util/CloudStorage.h"
#include "core/SyncMessageThread.h"

CloudCredentialsProvider::CloudCredentialsProvider(std::shared_ptr<RunContext> context)
    : context_(std::move(context)), alive_(std::make_shared<int>(0)) {
  std::weak_ptr<int> alive = alive_;
  CloudStorage::Instance().AddListener(
      [this, alive] {
        RunOnMessageThread([this, alive] {
          // Tested when the refresh runs, not when it is posted, before anything touches this.
          if (!alive.expired()) RefreshCredentials();
        });
      },
      this);
}

CloudCredentialsProvider::~CloudCredentialsProvider() {
  CloudStorage::Instance().RemoveListener(this);
}
