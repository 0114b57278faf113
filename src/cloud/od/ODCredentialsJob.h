#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/od/ODCredentials.h"
#include "fs/Worker.h"

class RunContext;

namespace ODCredentialsJobs {

// What a job renews: the access token, or the site and drive ids.
enum class Type : int32_t { kToken = 0, kIds = 1 };

// The job's copy, whether it succeeded, and its type; called exactly once
// per job, where the job completes (or from its destructor when it never
// completed).
using Callback = std::function<void(ODCredentials&&, bool, Type)>;

}  // namespace ODCredentialsJobs

// A new access token by the client-credentials grant, sent straight through
// the HTTP client pool (no retries: the provider backs off). Runs on the
// provider's disk thread; works on its own copy of the record.
class ODCredentialsJob : public Worker::Job {
 public:
  ODCredentialsJob(ODCredentialsJobs::Callback callback, const ODCredentials& credentials);
  ~ODCredentialsJob() override;

  bool Execute() override;
  bool Complete() override;
  const char* GetName() const override { return "ODCredentialsJob"; }

 private:
  bool Fail(ErrorInfo error);

  ODCredentialsJobs::Callback callback_;
  ODCredentials credentials_;
  bool success_ = true;
};

// The configured site and drive names resolved to Graph ids, valid for
// fs_od_ids_cache_ttl seconds. It takes the stored record's token when it
// runs, so that a token renewed just before it is the one it sends.
class ODResolveIdsJob : public Worker::Job {
 public:
  ODResolveIdsJob(ODCredentialsJobs::Callback callback, const ODCredentials& credentials,
                  std::shared_ptr<RunContext> context);
  ~ODResolveIdsJob() override;

  bool Execute() override;
  bool Complete() override;
  const char* GetName() const override { return "ODResolveIdsJob"; }

 private:
  bool Fail(ErrorInfo error);
  void TakeCurrentToken();

  ODCredentialsJobs::Callback callback_;
  ODCredentials credentials_;
  bool success_ = true;
  std::shared_ptr<RunContext> context_;
};
