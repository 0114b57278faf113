#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudCredentialsProvider.h"
#include "fs/Worker.h"

// Keeps the temporary keys of the machine's instance role for every stored
// S3 record of that kind: fetched from the instance-metadata service by an
// S3CredentialsJob on a disk I/O thread, written into the records, fetched
// again when fewer than 300 s remain, with a back-off of 1 s doubling to 64 s
// after failures. One per process, made by CloudStorage.
//
// Threads: Init, SecondsTick, RefreshCredentials and CheckStorage on the core
// thread. A fetch completes on the core thread, or on the disk I/O thread
// while the core thread is blocked in a cloud request (it may hold the core
// lock then): the provider's state has its own mutex, and the job reaches it
// only weakly, so a job finishing after the provider is gone changes nothing.
class S3CredentialsProvider final : public CloudCredentialsProvider {
 public:
  static constexpr const char* kMetadataBase = "http://169.254.169.254";
  static constexpr int64_t kRenewBefore = 300;
  static constexpr int64_t kStorageCheckPeriod = 600;
  static constexpr int32_t kLongestBackOffShift = 6;

  explicit S3CredentialsProvider(std::shared_ptr<RunContext> context,
                                 std::string metadataBase = kMetadataBase);
  ~S3CredentialsProvider() override;

  void Init() override;
  void SecondsTick() override;
  void RefreshCredentials() override;
  void CheckStorage();

  // For tests and the status: the counters of the fetches.
  int32_t GetFailures() const;
  int64_t GetNextAttempt() const;
  bool IsFetching() const;
  bool IsInUse() const;

 private:
  struct State {
    mutable std::mutex mutex;
    int64_t lastStorageCheck = 0;
    int64_t nextAttempt = 0;
    int32_t failures = 0;
    bool fetching = false;
    bool inUse = false;
    S3Credentials fetched;
  };

  static void Completed(State& state, S3Credentials&& result);
  void InitLocked(State& state);
  // A job the disk pool refused comes back, to be destroyed (reporting its
  // failure) once the mutex is released.
  std::unique_ptr<Worker::Job> SecondsTickLocked(State& state);
  // Copies the fetched keys into the instance-role records (only those
  // without a token unless all).
  static void FillRecords(State& state, bool all);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::string base_;
};
