#include "cloud/s3/S3CredentialsProvider.h"

#include <algorithm>

#include "cloud/s3/S3CredentialsJob.h"
#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"

namespace {

// Secrets::String's assignment wipes the text it replaces.
void CopyTemporary(const S3Credentials& from, S3Credentials& to) {
  to.token = from.token;
  to.access_id = from.access_id;
  to.access_secret = from.access_secret;
  to.expiration = from.expiration;
}

CloudStorage::CredentialsStorage<S3Credentials>& Records() {
  return *CloudStorage::Instance().GetStorage<S3Credentials>();
}

}  // namespace

S3CredentialsProvider::S3CredentialsProvider(std::shared_ptr<RunContext> context,
                                             std::string metadataBase)
    : CloudCredentialsProvider(std::move(context)), base_(std::move(metadataBase)) {}

S3CredentialsProvider::~S3CredentialsProvider() = default;

void S3CredentialsProvider::Init() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  InitLocked(*state_);
}

void S3CredentialsProvider::InitLocked(State& state) {
  bool inUse = false;
  bool tokenHeld = false;
  Records().ForEach([&](S3Credentials& record) {
    if (record.auth_type != S3Credentials::kAuthInstanceRole) return;
    inUse = true;
    if (!record.token.empty()) tokenHeld = true;
  });
  // Instance-role keys are never stored, so none can be there yet.
  if (tokenHeld && state.fetched.token.empty()) ASSERT_FAILED();
  if (inUse) state.inUse = true;
  state.lastStorageCheck = CachedMonotonicSeconds();
}

void S3CredentialsProvider::CheckStorage() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  State& state = *state_;
  if (!state.inUse) return;
  const int64_t now = CachedMonotonicSeconds();
  if (state.lastStorageCheck != 0 && now - state.lastStorageCheck < kStorageCheckPeriod) return;
  bool inUse = false;
  Records().ForEach([&](S3Credentials& record) {
    if (record.auth_type == S3Credentials::kAuthInstanceRole) inUse = true;
  });
  if (!inUse && !state.fetched.token.empty()) {
    state.fetched = S3Credentials();
    state.inUse = false;
  }
  state.lastStorageCheck = now;
}

void S3CredentialsProvider::SecondsTick() {
  CheckStorage();
  std::unique_ptr<Worker::Job> refused;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    refused = SecondsTickLocked(*state_);
  }
}

std::unique_ptr<Worker::Job> S3CredentialsProvider::SecondsTickLocked(State& state) {
  if (!state.inUse || state.fetching) return nullptr;
  if (!state.fetched.token.empty() &&
      state.fetched.expiration - CachedWallClockSeconds() >= kRenewBefore) {
    return nullptr;
  }
  const bool blocked =
      SyncMessageThread::Exists() && SyncMessageThread::Instance().IsInBlockingCall();
  // A core thread blocked in a cloud request waits on these keys: no back-off.
  if (!blocked && state.nextAttempt > CachedMonotonicSeconds()) return nullptr;
  const std::shared_ptr<RunContext>& context = GetRunContext();
  const std::shared_ptr<DiskIO> diskIO = context != nullptr ? context->diskIO.lock() : nullptr;
  if (diskIO == nullptr || !SyncMessageThread::Exists()) return nullptr;
  state.fetching = true;
  std::weak_ptr<State> weak = state_;
  std::unique_ptr<Worker::Job> job =
      std::make_unique<S3CredentialsJob>(base_, [weak](S3Credentials&& result) {
        if (std::shared_ptr<State> held = weak.lock()) Completed(*held, std::move(result));
      });
  // The blocked core thread drains no completions: complete on the disk
  // thread right after the fetch.
  if (blocked) job = std::make_unique<Worker::InstantCompleteJob>(std::move(job));
  job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  // Refused, the job is still ours: the caller destroys it once the mutex
  // is free, which reports the failed fetch.
  if (diskIO->AddJob(DiskIO::kServiceDriveId, job, true)) return nullptr;
  return job;
}

void S3CredentialsProvider::RefreshCredentials() {
  std::unique_ptr<Worker::Job> refused;
  std::lock_guard<std::mutex> guard(state_->mutex);
  State& state = *state_;
  if (!state.fetched.token.empty()) {
    FillRecords(state, false);
    return;
  }
  if (state.inUse) return;
  InitLocked(state);
  refused = SecondsTickLocked(state);
  // (Declared before the guard: a refused job reports after the unlock.)
}

void S3CredentialsProvider::FillRecords(State& state, bool all) {
  Records().ForEach([&](S3Credentials& record) {
    if (record.auth_type != S3Credentials::kAuthInstanceRole) return;
    if (all || record.token.empty()) CopyTemporary(state.fetched, record);
  });
}

void S3CredentialsProvider::Completed(State& state, S3Credentials&& result) {
  std::lock_guard<std::mutex> guard(state.mutex);
  state.fetching = false;
  if (result.token.empty()) {
    if (state.inUse) {
      const int32_t shift = std::min(state.failures, kLongestBackOffShift);
      ++state.failures;
      state.nextAttempt = CachedMonotonicSeconds() + (int64_t{1} << shift);
    } else {
      state.nextAttempt = 0;
      state.failures = 0;
    }
    return;
  }
  state.nextAttempt = 0;
  state.failures = 0;
  if (!state.inUse) return;
  state.fetched = std::move(result);
  FillRecords(state, true);
}

int32_t S3CredentialsProvider::GetFailures() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->failures;
}

int64_t S3CredentialsProvider::GetNextAttempt() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->nextAttempt;
}

bool S3CredentialsProvider::IsFetching() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->fetching;
}

bool S3CredentialsProvider::IsInUse() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->inUse;
}
