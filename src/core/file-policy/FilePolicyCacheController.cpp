#include "core/file-policy/FilePolicyCacheController.h"

#include <mutex>
#include <shared_mutex>
#include <string>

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
  return SetResult::kApplied;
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
