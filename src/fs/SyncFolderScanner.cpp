#include "fs/SyncFolderScanner.h"

#include <algorithm>
#include <functional>

#include "core/CoreClock.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"

namespace {

// Names that stay reported whatever the ignore list says: the folder's own
// lists and the files that steer it.
constexpr const char* kAlwaysReported[] = {"IgnoreList", "StreamsList", "transfer_job_status.txt",
                                           "root_acl_entry"};

using PendingEvent = SyncFolderScanner::PendingEvent;
using WatchNode = SyncFolderScanner::WatchNode;

char SeparatorOfType(int32_t bridgeType) {
  const FSBridge bridge = FSBridge::CreateDefault(bridgeType);
  return bridge ? bridge->GetPathSeparator() : '/';
}

// Visits node and everything below it, children before their parent.
void VisitSubtree(const WatchNode* node, const std::function<void(const WatchNode*)>& visit) {
  for (uint32_t i = 0; i < node->GetChildCount(); ++i) VisitSubtree(node->GetChild(i), visit);
  visit(node);
}

}  // namespace

SyncFolderScanner::SyncFolderScanner(int32_t bridgeType, std::shared_ptr<TransferSettings> settings)
    : bridgeType_(bridgeType),
      settings_(std::move(settings)),
      separator_(SeparatorOfType(bridgeType)) {
  for (const char* name : kAlwaysReported) alwaysReportedList_.AddWildcardPattern(name);
  ReloadDelays();
}

SyncFolderScanner::~SyncFolderScanner() {
  LogDebug(LogCategory::kFolderScanner, "SyncFolderScanner: shut down");
}

SyncFolderScanner& SyncFolderScanner::Get(SyncFolderScannerHolder& holder, int32_t bridgeType) {
  if (bridgeType < 0 || static_cast<size_t>(bridgeType) >= SyncFolderScannerHolder::kSlotCount) {
    ASSERT_FATAL();
    bridgeType = 0;
  }
  std::unique_ptr<SyncFolderScanner>& scanner = holder.scanners_[static_cast<size_t>(bridgeType)];
  if (scanner == nullptr) {
    const int32_t type = bridgeType == FSBridge::kRefused ? FSBridge::kLocal : bridgeType;
    scanner = std::make_unique<SyncFolderScanner>(type, holder.settings_);
  }
  return *scanner;
}

void SyncFolderScanner::ReloadDelays() {
  fileDelay_ = settings_ != nullptr ? settings_->GetString(TransferSettings::kFileDelay) : "{}";
  // Without a storage folder there is no configuration file to read; the
  // path would name one at the file-system root.
  const std::string& storage = Settings::GetStoragePath();
  const std::string file =
      storage.empty() ? std::string() : storage + "/" + CustomDelaysList::kFileName;
  delaysList_.Init(file, fileDelay_);
}

// ---- Registration

SyncFolderScanner::WatchNode* SyncFolderScanner::FindNode(const std::string& path) const {
  WatchNode* node = watchTree_.GetRoot();
  for (std::string_view component : PathVector::FromString(path, separator_)) {
    node = node->FindChild(component);
    if (node == nullptr) return nullptr;
  }
  return node;
}

void SyncFolderScanner::AddHolder(const std::string& path,
                                  std::shared_ptr<SyncFilesController> controller) {
  const PathVector components = PathVector::FromString(path, separator_);
  std::lock_guard<std::recursive_mutex> lock(treeLock_);
  auto holder = std::make_unique<FCHolder>();
  holder->controller = std::move(controller);
  WatchNode* node = watchTree_.GetRoot();
  for (std::string_view component : components) {
    WatchNode* child = node->FindOrAddChild(component);
    // A component with a zero byte names no folder: nothing to watch.
    if (child == nullptr) return;
    node = child;
  }
  node->SetInfo(std::move(holder));
}

void SyncFolderScanner::RemoveHolder(const std::shared_ptr<SyncFilesController>& controller) {
  if (controller == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(treeLock_);
  WatchNode* node = FindNode(controller->GetFolderRootPath());
  if (node != nullptr && node->GetInfo() != nullptr) node->SetInfo(nullptr);
}

bool SyncFolderScanner::IsPathWatched(const std::string& path) {
  if (path.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(treeLock_);
  const WatchNode* node = watchTree_.GetRoot();
  // A registered root at or above the path watches it.
  bool watched = false;
  for (std::string_view component : PathVector::FromString(path, separator_)) {
    node = node->FindChild(component);
    if (node == nullptr) return false;
    watched = watched || IsRegistered(node);
  }
  if (watched) return true;
  VisitSubtree(
      node, [&watched](const WatchNode* visited) { watched = watched || IsRegistered(visited); });
  return watched;
}

SyncFolderScanner::ControllerList SyncFolderScanner::CollectWatchers(
    const std::string& path) const {
  ControllerList watchers;
  watchers.reserve(2);
  const WatchNode* node = watchTree_.GetRoot();
  for (std::string_view component : PathVector::FromString(path, separator_)) {
    node = node->FindChild(component);
    if (node == nullptr) break;
    if (!IsRegistered(node)) continue;
    const std::shared_ptr<SyncFilesController>& controller = node->GetInfo()->controller;
    if (controller->GetFolderRootPath().size() <= path.size()) watchers.push_back(controller);
  }
  return watchers;
}

bool SyncFolderScanner::IsPathIgnored(const std::string& path) {
  ControllerList watchers;
  {
    std::lock_guard<std::recursive_mutex> lock(treeLock_);
    watchers = CollectWatchers(path);
  }
  for (const std::shared_ptr<SyncFilesController>& controller : watchers) {
    if (!controller->ShouldIgnorePath(path)) return false;
  }
  return true;
}

// ---- Event intake

bool SyncFolderScanner::IsFiltered(const std::string& path) const {
  return ignoreList_.IsIgnored(path) && !alwaysReportedList_.IsMatch(path);
}

void SyncFolderScanner::OnNotifyFileChange(const std::string& path) {
  LogDebug(LogCategory::kFolderScanner, "[OnNotifyFileChange] \"%s\"", path.c_str());
  if (!IsFiltered(path)) QueueEvent(path, FolderEvent{true, false});
}

void SyncFolderScanner::OnNotifyAttrChange(const std::string& path) {
  LogDebug(LogCategory::kFolderScanner, "[OnNotifyAttrChange] \"%s\"", path.c_str());
  if (!IsFiltered(path)) QueueEvent(path, FolderEvent{true, false});
}

void SyncFolderScanner::OnNotifyEventsLost(const std::string& path) {
  LogDebug(LogCategory::kFolderScanner, "[OnNotifyEventsLost] \"%s\"", path.c_str());
  QueueEvent(path, FolderEvent{true, true});
}

void SyncFolderScanner::OnNotifyFileRename(const std::string& from, const std::string& to) {
  LogDebug(LogCategory::kFolderScanner, "[OnNotifyFileRename] \"%s\" -> \"%s\"", from.c_str(),
           to.c_str());
  const bool fromDropped = IsFiltered(from);
  const bool toDropped = IsFiltered(to);
  if (fromDropped && toDropped) return;
  if (toDropped) {
    QueueEvent(from, FolderEvent{true, false});
  } else if (fromDropped) {
    QueueEvent(to, FolderEvent{true, false});
  } else {
    std::lock_guard<std::recursive_mutex> lock(pendingLock_);
    QueueEvent(to, FolderEvent{true, false});
    pending_[to].complement = from;
  }
  // A watched root (or a folder above one) that moved: its controllers hear
  // of it on the next tick.
  std::lock_guard<std::recursive_mutex> lock(treeLock_);
  const WatchNode* node = FindNode(from);
  if (node == nullptr) return;
  VisitSubtree(node, [this](const WatchNode* visited) {
    if (IsRegistered(visited)) rootEvents_.push_back(visited->GetInfo()->controller);
  });
}

void SyncFolderScanner::PostEvent(const std::string& path, bool changed) {
  Lock();
  QueueEvent(path, FolderEvent{changed, false});
  Unlock();
}

PendingEvent SyncFolderScanner::QueueEvent(const std::string& path, const FolderEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(pendingLock_);
  const int64_t now = CachedMonotonicSeconds();
  const uint32_t customDelay = event.eventsLost ? 0 : delaysList_.GetDelay(path);
  auto [it, inserted] = pending_.try_emplace(path);
  PendingEvent& record = it->second;
  if (inserted) {
    record.firstSeen = now;
    record.Set(PendingEvent::kChanged, event.changed);
    record.Set(PendingEvent::kHasCustomDelay, customDelay != 0);
    if (customDelay != 0) {
      record.notBefore = now - kMaxDelay + customDelay;
      record.delay = customDelay;
    }
    record.Set(PendingEvent::kEventsLost, event.eventsLost);
    return record;
  }
  bool merge = false;
  if (event.changed) {
    if (record.Has(PendingEvent::kEventsLost)) {
      record.Set(PendingEvent::kChanged | PendingEvent::kEventsLost, true);
      merge = true;
    } else if (!record.IsDispatched() || record.Has(PendingEvent::kProcessed)) {
      Rearm(record, event, customDelay, now);
    } else {
      merge = true;
    }
  } else {
    // A plain touch of a waiting record changes nothing.
    if (!record.IsDispatched()) return record;
    if (record.Has(PendingEvent::kEventsLost) || !record.Has(PendingEvent::kProcessed)) {
      merge = true;
    } else {
      Rearm(record, event, customDelay, now);
    }
  }
  if (merge) {
    record.Set(PendingEvent::kChanged, record.Has(PendingEvent::kChanged) || event.changed);
    record.Set(PendingEvent::kEventsLost,
               record.Has(PendingEvent::kEventsLost) || event.eventsLost);
    if (record.IsDispatched() && !record.Has(PendingEvent::kProcessed)) {
      LogDebug(LogCategory::kFolderScanner, "got event for file already pending processing \"%s\"",
               path.c_str());
    }
  }
  return record;
}

void SyncFolderScanner::Rearm(PendingEvent& record, const FolderEvent& event, uint32_t customDelay,
                              int64_t now) {
  int64_t delay = 0;
  if (!record.Has(PendingEvent::kEventsLost) && event.eventsLost) {
    delay = 0;
  } else if (customDelay != 0) {
    delay = customDelay;
  } else if (record.delay != 0) {
    // Each re-arm doubles the wait of a file that keeps changing.
    delay = std::min<int64_t>(record.delay * 2, kMaxDelay);
  } else {
    const int64_t base = record.notBefore != 0 ? record.notBefore : record.firstSeen;
    delay = now == base ? 1 : std::clamp<int64_t>(now - base, 0, kMaxDelay);
  }
  record.dispatchedAt = 0;
  record.notBefore = now - kMaxDelay + delay;
  record.delay = delay;
  if (record.Has(PendingEvent::kProcessed)) {
    record.Set(PendingEvent::kProcessed | PendingEvent::kPreNotified, false);
  }
  if (event.changed) record.Set(PendingEvent::kChanged, true);
  if (event.eventsLost) record.Set(PendingEvent::kEventsLost, true);
}

// ---- Processing

void SyncFolderScanner::ProcessEvents() {
  {
    std::lock_guard<std::recursive_mutex> lock(treeLock_);
    ControllerList moved = std::move(rootEvents_);
    rootEvents_.clear();
    for (const std::shared_ptr<SyncFilesController>& controller : moved) {
      controller->OnRootFolderEvent();
    }
  }
  std::lock_guard<std::recursive_mutex> lock(pendingLock_);
  const int64_t now = CachedMonotonicSeconds();
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingEvent& record = it->second;
    if (record.IsDispatched()) {
      const int64_t keep =
          record.Has(PendingEvent::kEventsLost) ? kLostEventsKeepSeconds : kProcessedKeepSeconds;
      if (record.Has(PendingEvent::kProcessed) && now - record.dispatchedAt >= keep) {
        it = pending_.erase(it);
        continue;
      }
    } else if (!record.Has(PendingEvent::kProcessed)) {
      const bool due = now - record.notBefore > kMaxDelay - 1;
      const bool preNotify = record.Has(PendingEvent::kChanged) &&
                             record.Has(PendingEvent::kHasCustomDelay) &&
                             !record.Has(PendingEvent::kPreNotified);
      if (due || preNotify) DispatchEvent(it->first, record);
    }
    ++it;
  }
}

void SyncFolderScanner::DispatchEvent(const std::string& path, PendingEvent& record) {
  ControllerList watchers;
  {
    std::lock_guard<std::recursive_mutex> lock(treeLock_);
    watchers = CollectWatchers(path);
  }
  // Nobody watches the path: absorbed until a new event arms it again.
  if (watchers.empty()) {
    record.Set(PendingEvent::kProcessed, true);
    return;
  }
  if (record.Has(PendingEvent::kProcessed) || record.IsDispatched()) return;
  const int64_t now = CachedMonotonicSeconds();
  if (now - record.notBefore < kMaxDelay) {
    if (record.Has(PendingEvent::kChanged) && record.Has(PendingEvent::kHasCustomDelay) &&
        !record.Has(PendingEvent::kPreNotified)) {
      record.Set(PendingEvent::kPreNotified, true);
      for (const std::shared_ptr<SyncFilesController>& controller : watchers) {
        controller->WaitForFolderEvent(path);
      }
    }
    return;
  }
  record.dispatchedAt = now;
  const bool changed = record.Has(PendingEvent::kChanged);
  const bool eventsLost = record.Has(PendingEvent::kEventsLost);
  for (const std::shared_ptr<SyncFilesController>& controller : watchers) {
    if (controller->HandleFolderEvent(path, changed, eventsLost)) continue;
    record.Set(PendingEvent::kProcessed, true);
    PostComplement(path, record, "");
  }
}

void SyncFolderScanner::PostComplement(const std::string& path, const PendingEvent& record,
                                       const char* suffix) {
  if (!record.complement.has_value()) return;
  // A copy: the repost may add records to the map.
  const std::string complement = *record.complement;
  LogDebug(LogCategory::kFolderScanner,
           "SyncFolderScanner: fs event for \"%s\" wasn't processed, posting event for complement "
           "\"%s\"%s",
           path.c_str(), complement.c_str(), suffix);
  QueueEvent(complement, FolderEvent{record.Has(PendingEvent::kChanged),
                                     record.Has(PendingEvent::kEventsLost)});
}

std::string SyncFolderScanner::OnFSEventProcessed(const std::string& path, bool ok) {
  LogDebug(LogCategory::kFolderScanner, "onfseventprocessed: %s", path.c_str());
  std::lock_guard<std::recursive_mutex> lock(pendingLock_);
  const auto it = pending_.find(path);
  if (it == pending_.end() || !it->second.IsDispatched()) return std::string();
  PendingEvent& record = it->second;
  record.Set(PendingEvent::kProcessed, true);
  if (!record.complement.has_value()) return std::string();
  if (ok) return *record.complement;
  PostComplement(path, record, " (cb)");
  return std::string();
}

std::optional<PendingEvent> SyncFolderScanner::FindPendingEvent(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(pendingLock_);
  const auto it = pending_.find(path);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

size_t SyncFolderScanner::GetPendingCount() {
  std::lock_guard<std::recursive_mutex> lock(pendingLock_);
  return pending_.size();
}
