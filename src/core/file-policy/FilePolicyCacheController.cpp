#include "core/file-policy/FilePolicyCacheController.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <vector>

#include "core/file-policy/FilePolicyApplyJob.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "util/posix/PlatformSwitches.h"

FilePolicyCacheController::FilePolicyCacheController(SyncFilesController& controller,
                                                     const BencEntity& dict) {
  SetPolicy(controller, dict);
}

FilePolicyCacheController::SetResult FilePolicyCacheController::SetPolicy(
    SyncFilesController& controller, const BencEntity& dict) {
  if (enabled_ && dict.Equals(dict_)) return SetResult::kUnchanged;
  {
    std::unique_lock<ReadWriteLock> writing(readerLock_);
    // A refused dictionary changes nothing: the parse builds before it
    // replaces.
    if (!policy_.Parse(controller, dict)) return SetResult::kRefused;
    readerPinning_ = policy_.GetPinning();
    readerHydration_ = policy_.GetHydration();
    readerExclusion_ = policy_.GetExclusion();
    readerSizeLimit_ = policy_.GetSizeLimit();
    readerValid_ = policy_.IsValid();
  }
  enabled_ = true;
  controller_ = &controller;
  dict_ = dict;
  RestartApplyJob();
  return SetResult::kApplied;
}

FilePolicyCacheController::~FilePolicyCacheController() {
  if (applyJob_ != nullptr) applyJob_->Cancel();
  applyJob_ = nullptr;
}

void FilePolicyCacheController::RestartApplyJob() {
  if (!enabled_ || controller_ == nullptr || pool_ == nullptr) return;
  if (applyJob_ != nullptr) applyJob_->Cancel();
  auto job = std::make_unique<FilePolicyApplyJob>(*controller_, *this, *pool_);
  applyJob_ = job.get();
  QueueJobParams params;
  // Posted for a later pass of the core thread, never run inline.
  params.dispatchMode = 3;
  controller_->QueueEntryJob(std::move(job), params);
}

void FilePolicyCacheController::DetachApplyJob(FilePolicyApplyJob* job) {
  if (job == nullptr || job != applyJob_) return;
  applyJob_->Cancel();
  applyJob_ = nullptr;
}

std::shared_ptr<FilePolicyCacheController> FilePolicyCacheController::MakeWorkerCopy() const {
  std::shared_ptr<FilePolicyCacheController> copy(new FilePolicyCacheController());
  copy->enabled_ = enabled_;
  copy->controller_ = controller_;
  if (controller_ != nullptr) copy->policy_.Parse(*controller_, dict_);
  return copy;
}

bool FilePolicyCacheController::IsPolicyEntry(const SyncFileEntry* entry) const {
  if (entry == nullptr || !enabled_ || entry->GetParentRaw() == nullptr) return false;
  if (entry->GetEffectiveState(true) != SyncFileEntry::kStateCreated) return false;
  const uint32_t type = entry->GetType();
  if (type == SyncFileEntry::kTypeFile || type == SyncFileEntry::kTypeEmpty) return true;
  return entry->IsIgnored();
}

bool FilePolicyCacheController::Matches(const FilePolicy::Conditions& list,
                                        std::string_view path) {
  for (const FilePolicy::Pattern& pattern : list) {
    if (!pattern->GetError().IsError() && pattern->Match(path.data(), path.size())) return true;
  }
  return false;
}

FilePolicyKind FilePolicyCacheController::ClassifyPath(std::string_view path,
                                                       bool mayHydrate) const {
  if (controller_ != nullptr && controller_->ignoreList.IsMatchPath(path.size(), path.data())) {
    return kFilePolicyIgnoreList;
  }
  if (policy_.IsExcludedPath(path.data(), path.size())) return kFilePolicyExclusion;
  if (policy_.IsPinnedPath(path.data(), path.size())) return kFilePolicyPinning;
  if (mayHydrate && policy_.IsHydratedPath(path.data(), path.size())) return kFilePolicyHydration;
  return kFilePolicySimple;
}

FilePolicyKind FilePolicyCacheController::ClassifyEntry(const SyncFileEntry& entry) const {
  const char separator =
      controller_ != nullptr && controller_->GetSeparator() == '\\' ? '\\' : '/';
  const std::string path = entry.GetPath(separator);
  const uint32_t type = entry.GetType();
  if (type == SyncFileEntry::kTypeFile || type == SyncFileEntry::kTypeEmpty) {
    const bool mayHydrate = !entry.IsSelectedForDownload() && !entry.IsDehydrated();
    return ClassifyPath(path, mayHydrate);
  }
  // Other types only leave the policy: never pinned nor hydrated.
  if (!entry.IsIgnored()) return kFilePolicyInvalid;
  if (controller_ != nullptr && controller_->ignoreList.IsIgnored(path)) {
    return kFilePolicyIgnoreList;
  }
  if (policy_.IsExcludedPath(path.data(), path.size())) return kFilePolicyExclusion;
  return kFilePolicySimple;
}

bool FilePolicyCacheController::IsExcluded(std::string_view path) const {
  std::shared_lock<ReadWriteLock> reading(readerLock_);
  return readerValid_ && Matches(readerExclusion_, path);
}

void FilePolicyCacheController::ApplyKind(SyncFileEntry* entry, FilePolicyKind kind, bool now,
                                          bool direct) {
  if (entry == nullptr || controller_ == nullptr || kind == kFilePolicyInvalid) return;
  if (kind == kFilePolicyIgnoreList || kind == kFilePolicyExclusion) {
    controller_->SetEntryIgnored(entry, true);
    entry->SetAlwaysSelectedSelf(false);
    return;
  }
  controller_->SetEntryIgnored(entry, false);
  if (kind == kFilePolicyPinning) {
    SelectFileForDownload(entry, true, now, direct);
  } else if (entry->IsAlwaysSelectedSelf()) {
    // Simple and Hydration both take a pin away, and do not select again.
    entry->SetAlwaysSelectedSelf(false);
  } else if (kind == kFilePolicyHydration) {
    SelectFileForDownload(entry, false, now, direct);
  }
}

FilePolicyKind FilePolicyCacheController::ApplyPolicies(SyncFileEntry* entry, bool now,
                                                        bool direct) {
  if (!IsPolicyEntry(entry)) return kFilePolicyInvalid;
  const FilePolicyKind kind = ClassifyEntry(*entry);
  if (kind != kFilePolicyInvalid) ApplyKind(entry, kind, now, direct);
  return kind;
}

void FilePolicyCacheController::SelectFileForDownload(SyncFileEntry* entry, bool pin, bool now,
                                                      bool direct) {
  if (entry == nullptr || controller_ == nullptr) return;
  entry->SetAlwaysSelectedSelf(pin);
  // A pinned file has to stay: the "cannot dehydrate yet" records go.
  if (pin) controller_->RemoveEntryFSError(entry, 0x80000001u);
  const auto done = [](const SyncFileEntry* at) {
    return at->IsSelectedForDownload() && !at->IsPendingDiskOperation();
  };
  if (done(entry)) return;
  if (now && !direct) {
    controller_->UpdateEntryFlag(entry, true);
    return;
  }
  // The entry, then its ancestors below the root up to the first one that is
  // selected already; the top-most last.
  std::vector<SyncFileEntry*> chain;
  for (SyncFileEntry* at = entry; at != nullptr && !at->IsTreeRoot(); at = at->GetParentRaw()) {
    if (at != entry && done(at)) break;
    chain.push_back(at);
    if (!at->IsInTree()) break;
  }
  if (now) {
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
      controller_->UpdateEntryFlag(*at, true);
      (*at)->SetPendingDiskOperation(true);
    }
    return;
  }
  // Held weakly until the job runs: an entry removed meanwhile is skipped.
  std::vector<FileEntryWeakPtr> held;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) held.emplace_back(*at);
  SyncFilesController* controller = controller_;
  controller->QueueMessage(
      [controller, held = std::move(held)] {
        for (const FileEntryWeakPtr& weak : held) {
          SyncFileEntry* at = weak.Get();
          if (at == nullptr) continue;
          controller->UpdateEntryFlag(at, true);
          controller->QueueFileEntryJob(at);
        }
        controller->SaveFilesNow();
      },
      GetJobPriority(false), false);
}

const char* FilePolicyCacheController::KindName(int32_t kind) {
  switch (kind) {
    case kFilePolicySimple:
      return "Simple";
    case kFilePolicyIgnoreList:
      return "IgnoreList";
    case kFilePolicyExclusion:
      return "Exclusion";
    case kFilePolicyPinning:
      return "Pinning";
    case kFilePolicyHydration:
      return "Hydration";
    case kFilePolicyInvalid:
      return "Invalid";
    default:
      ASSERT_FAILED();
      return "unknown";
  }
}

bool FilePolicyCacheController::ArePlaceholdersSupported() { return ::ArePlaceholdersSupported(); }
