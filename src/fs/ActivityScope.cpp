#include "fs/ActivityScope.h"

#include <set>
#include <utility>

#include "fs/jobs-monitor/JobActivityInfo.h"
#include "logging/Log.h"

namespace {

// The set of open scopes, ordered by address, and its mutex.
std::mutex& OpenScopesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<ActivityScope*>& OpenScopes() {
  static std::set<ActivityScope*> open;
  return open;
}

}  // namespace

ActivityScope::ActivityScope(int32_t activity, const std::weak_ptr<JobActivityMonitor>& monitor,
                             std::string text, bool forceMonitoring)
    : text_(std::move(text)), forceMonitoring_(forceMonitoring) {
  SetActivity(activity, monitor);
  NotifyQueued();
  Run(&detector_);
  std::lock_guard<std::mutex> lock(OpenScopesMutex());
  OpenScopes().insert(this);
}

ActivityScope::~ActivityScope() {
  {
    // Out of the set first: no check reaches the scope while it closes.
    std::lock_guard<std::mutex> lock(OpenScopesMutex());
    OpenScopes().erase(this);
  }
  EndActivity();
}

std::string ActivityScope::GetDescription() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return text_;
}

void ActivityScope::SetText(std::string text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  text_ = std::move(text);
}

void ActivityScope::CheckOpenScopes() {
  std::lock_guard<std::mutex> lock(OpenScopesMutex());
  for (ActivityScope* scope : OpenScopes()) scope->detector_.Check();
}

size_t ActivityScope::GetOpenCount() {
  std::lock_guard<std::mutex> lock(OpenScopesMutex());
  return OpenScopes().size();
}

namespace {

std::string ArchiveScopeText(int32_t kind, const std::string& path) {
  switch (kind) {
    case ArchiveActivityScope::kRestoreFromArchive:
      return "Restoring " + path + " from Archive";
    case ArchiveActivityScope::kCleanArchive:
      return "Scanning and cleaning Archive: found files 0, removed files 0";
    default:
      return "Moving " + path + " to Archive";
  }
}

}  // namespace

ArchiveActivityScope::ArchiveActivityScope(const std::string& path,
                                           const std::weak_ptr<JobActivityMonitor>& monitor,
                                           int32_t kind)
    : ActivityScope(JobActivityInfo::kArchiving, monitor, ArchiveScopeText(kind, path)) {}

std::unique_ptr<ArchiveActivityScope> MakeArchiveActivityScope(
    int32_t kind, const std::weak_ptr<JobActivityMonitor>& monitor, const std::string& path) {
  if (kind < ArchiveActivityScope::kMoveToArchive || kind > ArchiveActivityScope::kCleanArchive) {
    ASSERT_FAILED();
    kind = ArchiveActivityScope::kMoveToArchive;
  }
  return std::make_unique<ArchiveActivityScope>(path, monitor, kind);
}
