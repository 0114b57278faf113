#pragma once

#include <memory>
#include <utility>

#include "cloud/util/CloudCredentialsProvider.h"

// Renews the temporary keys of the S3 storage's instance-role entries. In
// this form it renews nothing: it only takes part in the store's life cycle
// (registered listener, Init, the tick, refreshes), so that instance-role
// entries stay expired and their requests end "Credentials not resolved".
class S3CredentialsProvider final : public CloudCredentialsProvider {
 public:
  explicit S3CredentialsProvider(std::shared_ptr<RunContext> context)
      : CloudCredentialsProvider(std::move(context)) {}

  void Init() override {}
  void SecondsTick() override {}
  void RefreshCredentials() override {}
};
