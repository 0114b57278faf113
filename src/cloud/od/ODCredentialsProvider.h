#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/od/ODCredentialsJob.h"
#include "cloud/util/CloudCredentialsProvider.h"

// Keeps the stored OneDrive records of auth_type 1 usable: a new token when
// less than 300 s of it remain (or less than half the life of the last one
// issued, when tokens live 600 s or less: a token of two minutes is not
// renewed every second), new site and drive ids when less than 30 s
// of theirs remain (they wait for a token), each renewal a job on a private
// disk pool of one thread, with a back-off of 1 s doubling to 64 s after
// failures. Results go into the provider's entry and into every stored
// record of the key. One per process, made by CloudStorage.
//
// Threads: Init, SecondsTick and RefreshCredentials on the core thread.
// While the core thread is blocked in a cloud request, a refresh starts
// both renewals of every entry and they complete on the disk thread. The
// entries have a mutex of their own, and the jobs reach them only weakly,
// so a completion after the provider is gone changes nothing.
class ODCredentialsProvider final : public CloudCredentialsProvider {
 public:
  static constexpr int64_t kRenewTokenBefore = 300;
  static constexpr int64_t kRenewIdsBefore = 30;
  static constexpr int32_t kLongestBackOffShift = 6;

  explicit ODCredentialsProvider(std::shared_ptr<RunContext> context);
  ~ODCredentialsProvider() override;

  void Init() override;
  void SecondsTick() override;
  void RefreshCredentials() override;
  void SetActive(bool active);

  // For tests and the status.
  bool IsActive() const;
  int64_t GetDriveId() const;
  // The back-off of one extra (0 token, 1 ids) of the entry of key; -1 when
  // there is no such entry.
  int64_t GetNextAttempt(const std::string& key, ODCredentialsJobs::Type type) const;
  int32_t GetFailures(const std::string& key, ODCredentialsJobs::Type type) const;
  bool IsPending(const std::string& key, ODCredentialsJobs::Type type) const;

 private:
  struct Extra {
    bool pending = false;
    int32_t failures = 0;
    int64_t nextAttempt = 0;
  };
  struct Entry {
    ODCredentials credentials;
    Extra extras[2];
    // The life of the last token issued for the key, in seconds; 0 before
    // one was.
    int64_t tokenLifetime = 0;
  };
  struct State {
    mutable std::mutex mutex;
    bool active = false;
    std::vector<Entry> entries;
  };

  static bool NeedsRenewal(const Entry& entry, ODCredentialsJobs::Type type);
  static void Apply(ODCredentials& target, const ODCredentials& source,
                    ODCredentialsJobs::Type type);
  static void Completed(State& state, ODCredentials&& result, bool ok,
                        ODCredentialsJobs::Type type);
  const Extra* FindExtra(const std::string& key, ODCredentialsJobs::Type type) const;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  int64_t driveId_ = -1;
};
