#pragma once

#include <memory>
#include <utility>

#include "cloud/util/CloudCredentialsProvider.h"

// Renews the OneDrive storage's access tokens and resolves its site and
// drive ids. In this form it renews nothing: it only takes part in the
// store's life cycle (registered listener, Init, the tick, refreshes), so
// that entries needing a renewal stay expired and their requests end
// "Credentials not resolved".
class ODCredentialsProvider final : public CloudCredentialsProvider {
 public:
  explicit ODCredentialsProvider(std::shared_ptr<RunContext> context)
      : CloudCredentialsProvider(std::move(context)) {}

  void Init() override {}
  void SecondsTick() override {}
  void RefreshCredentials() override {}
};
