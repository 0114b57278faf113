/*
 * Shares a window of outstanding bytes among request sources, taken in rotation. Bytes count as
 * queued until sent, then as in flight until released; adding or removing a source and each drop
 * in these counts leads back to IssueRequests, which refills the window.
 */
#include "torrent/RequestIssuer.h"

#include <algorithm>
#include <utility>

#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

void RequestIssuer::AddSource(RequestSource* source) {
  auto [it, added] = sources_.try_emplace(source);
  SourceEntry& entry = it->second;
  if (added) {
    entry.source = source;
  } else if (!entry.inactive) {
    return;
  }
  entry.inactive = false;
  // active_ points at entries inside sources_, so an entry has to leave active_ before it is
  // erased.
  active_.push_back(&entry);
  IssueRequests();
}

void RequestIssuer::RemoveSource(RequestSource* source) {
  const auto it = sources_.find(source);
  if (it == sources_.end()) return;
  if (!it->second.inactive) Deactivate(it->second);
  queuedBytes_ -= std::min<uint64_t>(queuedBytes_, it->second.queued);
  sources_.erase(it);
  IssueRequests();
}

void RequestIssuer::OnQueuedBytesDone(RequestSource* source, uint64_t count) {
  const auto it = sources_.find(source);
  if (it == sources_.end()) return;
  // The counts only ever lose what was added to them; clamped so that a
  // source's mistake cannot wrap the window's arithmetic.
  const uint64_t own = std::min<uint64_t>(it->second.queued, count);
  it->second.queued -= static_cast<uint32_t>(own);
  queuedBytes_ -= std::min(queuedBytes_, own);
  IssueRequests();
}

void RequestIssuer::OnQueuedBytesSent(RequestSource* source, uint64_t queued, uint64_t sent) {
  // Added before the queued share is taken off, because OnQueuedBytesDone issues again at once and
  // would otherwise see room that is not there.
  inFlightBytes_ += sent;
  OnQueuedBytesDone(source, queued);
}

void RequestIssuer::OnBytesReleased(uint64_t count) {
  // Only the call that raises the counter from zero goes on to process; later counts are picked up
  // by the same exchange.
  if (releasedBytesPending_.fetch_add(count) != 0) return;
  ProcessReleasedBytes();
}

void RequestIssuer::OnBytesReleasedAnyThread(uint64_t count) {
  if (releasedBytesPending_.fetch_add(count) != 0) return;
  PostFunctionToMessageThread([self = shared_from_this()] { self->ProcessReleasedBytes(); });
}

void RequestIssuer::ProcessReleasedBytes() {
  const uint64_t released = releasedBytesPending_.exchange(0);
  inFlightBytes_ -= std::min(inFlightBytes_, released);
  // The window grows only if the last round filled it and the bytes in flight have since fallen
  // below one step.
  if (inFlightBytes_ <= kWindowStep - 1 && limitReached_) {
    if (window_ < maxWindow_) {
      window_ += kWindowStep;
    } else if (!slowWarningGiven_) {
      slowWarningGiven_ = true;
      if (owner_ != nullptr) {
        LogDebug(LogCategory::kNetwork, "%sSLOW: RequestIssuer reached max request limit",
                 owner_->LogPrefix().c_str());
      }
    }
  }
  IssueRequests();
}

void RequestIssuer::IssueRequests() {
  while (GetTotalBytes() < window_ && !active_.empty()) {
    const size_t index = rotation_ % active_.size();
    SourceEntry* entry = active_[index];
    // Advancing per turn makes the next round start at another source: with three active,
    // rotation_ 7 picks index 1 and 8 picks index 2.
    ++rotation_;
    for (;;) {
      const RequestSource::IssueResult result = entry->source->IssueRequests();
      if (result.flags & RequestSource::kSent) {
        inFlightBytes_ += result.bytes;
      } else {
        queuedBytes_ += result.bytes;
        // The per-source share lets RemoveSource give back what a departing source never sent.
        entry->queued += static_cast<uint32_t>(result.bytes);
      }
      if (result.flags & RequestSource::kDone) {
        // Constant time: the last active entry takes its place.
        entry->inactive = true;
        active_[index] = active_.back();
        active_.pop_back();
        break;
      }
      // Checked after issuing, so the last request may overshoot the window.
      if (GetTotalBytes() >= window_) break;
    }
  }
  // Stays false when the sources ran dry first, so an idle issuer does not widen its window.
  limitReached_ = GetTotalBytes() >= window_;
}

const RequestIssuer::SourceEntry* RequestIssuer::FindSource(const RequestSource* source) const {
  const auto it = sources_.find(source);
  return it == sources_.end() ? nullptr : &it->second;
}

void RequestIssuer::Deactivate(SourceEntry& entry) {
  entry.inactive = true;
  const auto it = std::find(active_.begin(), active_.end(), &entry);
  if (it == active_.end()) return;
  *it = active_.back();
  active_.pop_back();
}
