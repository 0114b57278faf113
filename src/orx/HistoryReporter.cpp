#include "orx/HistoryReporter.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "logging/Log.h"

HistoryReporter& HistoryReporter::Instance() {
  static HistoryReporter reporter;
  return reporter;
}

void HistoryReporter::ListenTo(AsyncCoreListeners* events) {
  if (events_ != nullptr) events_->RemoveListener(this);
  events_ = events;
  if (events_ != nullptr) events_->AddListener(this, "HistoryReporter");
}

bool HistoryReporter::WantsFileDownloadFailure(BaseTransfer* /*transfer*/,
                                               const SyncFileEntry& /*entry*/, int32_t error,
                                               bool /*folderErrorActive*/) {
  return error == kWantedDownloadFailure;
}

void HistoryReporter::ReportEvent(HistoryEvent event, uint64_t folderId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = CachedWallClockSeconds();
  if (event.time != now) event.time = now;
  if (now != lastSecond_) {
    lastSecond_ = now;
    nextSequence_ = 0;
  }
  event.sequence = nextSequence_++;
  if (handlers_.empty() && !saidUnbuilt_) {
    saidUnbuilt_ = true;
    LogDebug(LogCategory::kConsoleEvents,
             "HISTORY: no handler takes events: the event history is not built yet");
  }
  for (HistoryEventHandler* handler : handlers_) handler->OnHistoryEvent(event, folderId);
}

void HistoryReporter::AddHandler(HistoryEventHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
    handlers_.push_back(handler);
  }
}

void HistoryReporter::RemoveHandler(HistoryEventHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}
