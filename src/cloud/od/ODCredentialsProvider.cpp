/*
 * Renews the tokens and ids of the stored records that sign in by secret. Init copies those
 * records into entries, SecondsTick queues a job for whatever is due on an entry, and Completed
 * brings the job's result back into the entry and into the stored records of the same key.
 * Entries, pending marks and back-off live in one State behind one mutex, which the job callbacks
 * hold weakly. SetActive creates and removes the drive the jobs run on, so a tick does nothing
 * until an Init has found a record.
 */
#include "cloud/od/ODCredentialsProvider.h"

#include <algorithm>

#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"

namespace {

using ODCredentialsJobs::Type;

CloudStorage::CredentialsStorage<ODCredentials>& Records() {
  return *CloudStorage::Instance().GetStorage<ODCredentials>();
}

size_t Index(Type type) {
  return type == Type::kToken ? 0 : 1;
}

}  // namespace

ODCredentialsProvider::ODCredentialsProvider(std::shared_ptr<RunContext> context)
    : CloudCredentialsProvider(std::move(context)) {}

ODCredentialsProvider::~ODCredentialsProvider() {
  SetActive(false);
}

void ODCredentialsProvider::Init() {
  std::vector<Entry> entries;
  Records().ForEach([&](ODCredentials& record) {
    if (record.auth_type != ODCredentials::kAuthSecret) return;
    // The extras start afresh, so a reload drops pending marks and back-off and the next tick may
    // try at once. The token lifetime is carried over by key below.
    entries.push_back(Entry{record, {}});
  });
  const bool active = !entries.empty();
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    for (Entry& entry : entries) {
      for (const Entry& old : state_->entries) {
        if (old.credentials.GetKey() == entry.credentials.GetKey()) {
          entry.tokenLifetime = old.tokenLifetime;
        }
      }
    }
    // The former entries move into the local vector and are freed after the lock is released.
    state_->entries.swap(entries);
  }
  SetActive(active);
}

void ODCredentialsProvider::SetActive(bool active) {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Set before the drive is removed, so that a completion arriving meanwhile no longer writes to
    // the records.
    state_->active = active;
  }
  const std::shared_ptr<RunContext>& context = GetRunContext();
  const std::shared_ptr<DiskIO> diskIO = context != nullptr ? context->diskIO.lock() : nullptr;
  if (diskIO == nullptr) return;
  if (active && driveId_ == -1) {
    driveId_ = diskIO->CreateDriveId(1, false);
  } else if (!active && driveId_ != -1) {
    diskIO->RemoveDrive(driveId_);
    driveId_ = -1;
  }
}

bool ODCredentialsProvider::NeedsRenewal(const Entry& entry, Type type) {
  const ODCredentials& credentials = entry.credentials;
  if (entry.extras[Index(type)].pending) return false;
  const int64_t now = CachedWallClockSeconds();
  if (type == Type::kToken) {
    if (credentials.IsTokenExpired()) return true;
    // A token issued for 120 s is renewed once less than min(300, 60) = 60 s remain, one issued
    // for 3600 s once less than 300 s remain. An unknown lifetime (0) takes the 300 s.
    const int64_t before = entry.tokenLifetime > 0
                               ? std::min(kRenewTokenBefore, entry.tokenLifetime / 2)
                               : kRenewTokenBefore;
    return credentials.expiration - now < before;
  }
  // Ids need a name to resolve and a live token to send. While the token is expired the ids wait,
  // and a later tick picks them up.
  if (credentials.root_name.empty() || credentials.IsTokenExpired()) return false;
  if (credentials.AreIdsStale()) return true;
  return credentials.ids_expiration - now < kRenewIdsBefore;
}

void ODCredentialsProvider::SecondsTick() {
  // Declared before the guard on purpose: locals are destroyed in reverse order, so refused jobs
  // die after the unlock. Their destructors may run the callback, and Completed locks the same
  // mutex, which is not recursive.
  std::vector<std::unique_ptr<Worker::Job>> refused;
  std::lock_guard<std::mutex> guard(state_->mutex);
  State& state = *state_;
  if (!state.active || driveId_ == -1) return;
  const bool blocking =
      SyncMessageThread::Exists() && SyncMessageThread::Instance().IsInBlockingCall();
  const int64_t now = CachedMonotonicSeconds();
  const std::shared_ptr<RunContext>& context = GetRunContext();
  std::weak_ptr<State> weak = state_;
  for (Entry& entry : state.entries) {
    // The token comes first because the ids job takes the stored token when it runs; queued the
    // other way round, it would send the old one.
    for (const Type type : {Type::kToken, Type::kIds}) {
      Extra& extra = entry.extras[Index(type)];
      // A blocking call passes over pending marks, expiry and back-off, since the blocked request
      // may be waiting for exactly this renewal.
      if (!blocking && (!NeedsRenewal(entry, type) || extra.nextAttempt > now)) continue;
      if (blocking && type == Type::kIds && entry.credentials.root_name.empty()) continue;
      const std::shared_ptr<DiskIO> diskIO =
          context != nullptr ? context->diskIO.lock() : nullptr;
      if (diskIO == nullptr) return;
      extra.pending = true;
      ODCredentialsJobs::Callback callback = [weak](ODCredentials&& result, bool ok, Type done) {
        if (std::shared_ptr<State> held = weak.lock()) Completed(*held, std::move(result), ok, done);
      };
      std::unique_ptr<Worker::Job> job;
      if (type == Type::kToken) {
        job = std::make_unique<ODCredentialsJob>(std::move(callback), entry.credentials);
      } else {
        job = std::make_unique<ODResolveIdsJob>(std::move(callback), entry.credentials, context);
      }
      // The blocked core thread drains no completions.
      if (blocking) job = std::make_unique<Worker::InstantCompleteJob>(std::move(job));
      if (SyncMessageThread::Exists()) {
        job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
      }
      // A refused job is destroyed after the unlock, which reports it.
      if (!diskIO->AddJob(driveId_, job, true)) refused.push_back(std::move(job));
    }
  }
}

void ODCredentialsProvider::RefreshCredentials() {
  Init();
  SecondsTick();
}

// Copies the fields of one type only, so that a token job which started with older ids does not
// put them back over newer ones, and the reverse.
void ODCredentialsProvider::Apply(ODCredentials& target, const ODCredentials& source, Type type) {
  if (type == Type::kToken) {
    target.access_token = source.access_token;
    target.expiration = source.expiration;
  } else {
    target.site_id = source.site_id;
    target.drive_id = source.drive_id;
    target.ids_expiration = source.ids_expiration;
  }
  target.error = source.error;
}

void ODCredentialsProvider::Completed(State& state, ODCredentials&& result, bool ok, Type type) {
  const std::string key = result.GetKey();
  std::lock_guard<std::mutex> guard(state.mutex);
  auto found = std::find_if(state.entries.begin(), state.entries.end(),
                            [&](const Entry& entry) { return entry.credentials.GetKey() == key; });
  if (found == state.entries.end()) return;
  Extra& extra = found->extras[Index(type)];
  // Cleared before the active check, or an entry whose job ended while inactive could not be
  // renewed by ordinary ticks again.
  extra.pending = false;
  if (ok) {
    extra.failures = 0;
    extra.nextAttempt = 0;
    if (type == Type::kToken) {
      found->tokenLifetime = std::max<int64_t>(result.expiration - CachedWallClockSeconds(), 0);
    }
    if (!state.active) return;
    result.error = ErrorInfo();
  } else {
    // The shift is the number of earlier failures: the first failure waits 1 s, the second 2 s,
    // the seventh and later ones 64 s.
    const int32_t shift = std::min(extra.failures, kLongestBackOffShift);
    ++extra.failures;
    extra.nextAttempt = CachedMonotonicSeconds() + (int64_t{1} << shift);
    // A failure without an error still counts for the back-off, but leaves the records and their
    // last error as they were.
    if (!state.active || !result.error.IsError()) return;
  }
  Apply(found->credentials, result, type);
  const ODCredentials& entry = found->credentials;
  Records().ForEach([&](ODCredentials& record) {
    if (record.GetKey() == key) Apply(record, entry, type);
  });
}

bool ODCredentialsProvider::IsActive() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->active;
}

int64_t ODCredentialsProvider::GetDriveId() const {
  return driveId_;
}

// The caller holds the mutex, and uses the pointer no longer than that: it points into the
// entries, which Init replaces.
const ODCredentialsProvider::Extra* ODCredentialsProvider::FindExtra(const std::string& key,
                                                                     Type type) const {
  for (const Entry& entry : state_->entries) {
    if (entry.credentials.GetKey() == key) return &entry.extras[Index(type)];
  }
  return nullptr;
}

int64_t ODCredentialsProvider::GetNextAttempt(const std::string& key, Type type) const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const Extra* extra = FindExtra(key, type);
  return extra != nullptr ? extra->nextAttempt : -1;
}

int32_t ODCredentialsProvider::GetFailures(const std::string& key, Type type) const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const Extra* extra = FindExtra(key, type);
  return extra != nullptr ? extra->failures : -1;
}

bool ODCredentialsProvider::IsPending(const std::string& key, Type type) const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const Extra* extra = FindExtra(key, type);
  return extra != nullptr && extra->pending;
}
