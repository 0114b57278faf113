#pragma once

#include <memory>

class RunContext;

// A provider that renews the temporary credentials of its storage (the S3
// instance-role keys, the OneDrive tokens and ids). CloudStorage::Init makes
// the providers and Shutdown deletes them, both on the core thread.
//
// Construction registers a change listener with CloudStorage, destruction
// removes it. The listener runs under CloudStorage's listener mutex on
// whatever thread changed a storage, so it never waits for the core lock:
// it hands RefreshCredentials to the core thread (at once when the caller is
// on it or holds the core lock), and a refresh that arrives after the
// provider is gone is dropped.
class CloudCredentialsProvider {
 public:
  explicit CloudCredentialsProvider(std::shared_ptr<RunContext> context);
  virtual ~CloudCredentialsProvider();
  CloudCredentialsProvider(const CloudCredentialsProvider&) = delete;
  CloudCredentialsProvider& operator=(const CloudCredentialsProvider&) = delete;

  // After the state's credentials are loaded.
  virtual void Init() = 0;
  // Once a second, core thread.
  virtual void SecondsTick() = 0;
  // Credentials changed or expired; core thread.
  virtual void RefreshCredentials() = 0;

 protected:
  const std::shared_ptr<RunContext>& GetRunContext() const { return context_; }

 private:
  std::shared_ptr<RunContext> context_;
  // Expires with the provider: the refreshes posted before are dropped.
  std::shared_ptr<int> alive_;
};
