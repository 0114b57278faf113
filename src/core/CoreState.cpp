/*
 * Takes agent-wide errors and warnings from pending to active to gone. An entry comes in pending
 * through DoAddError, Update activates it once its delay has passed, and DoRemoveError or Update
 * erases it, so a delay of either kind takes effect only at an update. errors_ has no mutex of its
 * own: additions and removals go through the message thread, while the queries and Update check
 * for the core lock. The slots have their own mutex and are told through Emit.
 */
#include "core/CoreState.h"

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/TimeBase.h"

namespace {

const char* KindWord(int32_t kind) {
  return kind == BaseCoreError::kError ? "error" : "warning";
}

}  // namespace

CoreState::~CoreState() {
  // Done before the members are destroyed, so that the listener list no longer holds a pointer to
  // this object.
  ListenerList<SyncCoreListener*>::Entry::Unregister(this);
  std::lock_guard<std::mutex> lock(slotsMutex_);
  slots_.clear();
}

void CoreState::AddError(int32_t kind, SYNC_ERROR code, const std::string& text, int delaySeconds,
                         int priority) {
  RunOnMessageThread([this, kind, code, text, delaySeconds, priority] {
    const auto found = errors_.find(code);
    if (found != errors_.end()) {
      // The condition is back before its delayed removal came due. The entry keeps its text,
      // creation time and active state, so nobody is told of it a second time.
      found->second->expiring = false;
      return;
    }
    std::shared_ptr<BaseCoreError> entry;
    if (kind == BaseCoreError::kError) {
      entry = std::make_shared<CoreError>(code, text, delaySeconds);
    } else if (kind == BaseCoreError::kWarning) {
      entry = std::make_shared<CoreWarning>(code, text, delaySeconds);
    } else {
      ASSERT_FAILED();
      return;
    }
    entry->SetPriority(priority);
    DoAddError(std::move(entry));
  });
}

void CoreState::AddError(std::shared_ptr<BaseCoreError> entry) {
  RunOnMessageThread([this, entry = std::move(entry)]() mutable { DoAddError(std::move(entry)); });
}

void CoreState::DoAddError(std::shared_ptr<BaseCoreError> entry) {
  // Unlike the form that takes a kind, this one leaves a scheduled removal of the registered entry
  // in force.
  if (!entry || errors_.count(entry->code) != 0) return;
  LogDebug(LogCategory::kCore,
           "CoreState: added pending %s - code: %Lu, message: \"%s\", delay: %t sec",
           KindWord(entry->type), static_cast<uint64_t>(entry->code),
           SyncErrorToMessage(entry->code).c_str(), entry->delay);
  errors_.emplace(entry->code, std::move(entry));
}

void CoreState::RemoveError(SYNC_ERROR code, long delaySeconds) {
  RunOnMessageThread([this, code, delaySeconds] { DoRemoveError(code, delaySeconds); });
}

void CoreState::DoRemoveError(SYNC_ERROR code, long delaySeconds) {
  const auto found = errors_.find(code);
  if (found == errors_.end()) return;
  BaseCoreError& entry = *found->second;
  if (delaySeconds > 0) {
    if (!entry.expiring) {
      // Marked at 100 with a delay of 5, the entry expires at 105, and a second call at 103 does
      // not move that time. Update does the erasing.
      entry.expiring = true;
      entry.expire_time = GetMonotonicSeconds() + delaySeconds;
    }
    return;
  }
  const bool wasActive = entry.active;
  errors_.erase(found);
  // A pending entry was never announced, so it goes without an event.
  if (!wasActive) return;
  LogDebug(LogCategory::kCore, "CoreState: removed error - code: %Lu, message: \"%s\"",
           static_cast<uint64_t>(code), SyncErrorToMessage(code).c_str());
  Emit(Event::ErrorsChanged);
}

std::shared_ptr<BaseCoreError> CoreState::GetError(SYNC_ERROR code) const {
  AssertCoreLockHeld();
  const auto found = errors_.find(code);
  return found != errors_.end() ? found->second : nullptr;
}

bool CoreState::IsErrorActive(SYNC_ERROR code, bool refresh) {
  AssertCoreLockHeld();
  if (refresh) RefreshPeerErrors();
  return errors_.count(code) != 0;
}

std::vector<CoreErrorInfo> CoreState::GetErrors(bool refresh) {
  AssertCoreLockHeld();
  // Comes before the walk, because the peer checks may insert and erase entries.
  if (refresh) RefreshPeerErrors();
  std::vector<CoreErrorInfo> infos;
  for (const auto& [code, entry] : errors_) {
    if (!entry->active) continue;
    std::shared_ptr<BencEntity> extra;
    if (entry->HasExtraInfo()) {
      extra = std::make_shared<BencEntity>(BENC_DICT);
      entry->WriteExtraInfo(extra->AsDict());
    }
    infos.push_back(CoreErrorInfo{entry->type, entry->code, entry->GetMessage(),
                                  entry->last_updated, entry->GetPriority(), std::move(extra)});
  }
  return infos;
}

void CoreState::Update() {
  AssertCoreLockHeld();
  // The slots and listeners called on the way may add and remove entries:
  // after each call the walk goes on from the code after the current one.
  for (auto it = errors_.begin(); it != errors_.end();) {
    const SYNC_ERROR code = it->first;
    // This copy keeps the entry alive after the erase below and through the slot and listener
    // calls, which may remove it from the map.
    const std::shared_ptr<BaseCoreError> entry = it->second;
    std::string message = entry->GetMessage();
    if (message.empty()) message = SyncErrorToMessage(code);
    if (!entry->IsActive()) {
      errors_.erase(it);
      if (entry->expiring && entry->active) {
        LogDebug(LogCategory::kCore, "CoreState: removed error - code: %Ld, message: \"%s\"",
                 static_cast<int64_t>(code), message.c_str());
        Emit(Event::ErrorsChanged);
      }
    } else if (!entry->active && entry->created + entry->delay <= GetMonotonicSeconds()) {
      // With creation at 100 and a delay of 5, the first update at 105 or later gets here. The
      // flag is set before the calls below, so a GetErrors made from one of them already lists the
      // entry.
      entry->active = true;
      LogDebug(LogCategory::kCore, "CoreState: activated %s - code: %Ld, message: \"%s\"",
               KindWord(entry->type), static_cast<int64_t>(code), message.c_str());
      Emit(Event::ErrorsChanged);
      ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnCoreError, entry);
    }
    // The iterator may be invalid by now, so the place is found again by code. An entry added
    // meanwhile under a lower code waits for the next update.
    it = errors_.upper_bound(code);
  }
  uint64_t errorCount = 0;
  uint64_t warningCount = 0;
  for (const auto& [code, entry] : errors_) {
    if (!entry->active) continue;
    if (entry->type == BaseCoreError::kError) {
      ++errorCount;
    } else if (entry->type == BaseCoreError::kWarning) {
      ++warningCount;
    } else {
      ASSERT_FAILED();
    }
  }
  // Stored after the walk, so a slot called during it still reads the totals of the previous
  // update.
  activeErrorCount_.store(errorCount);
  activeWarningCount_.store(warningCount);
}

uint64_t CoreState::Connect(Slot slot) {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  const uint64_t connection = nextConnection_++;
  slots_.emplace(connection, std::move(slot));
  return connection;
}

void CoreState::Disconnect(uint64_t connection) {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  slots_.erase(connection);
}

void CoreState::Emit(Event event) {
  // Called from a copy, a slot may itself call Connect or Disconnect, which would deadlock under
  // the held mutex. A slot disconnected after the copy is made can still get this event.
  std::vector<Slot> slots;
  {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    for (const auto& [connection, slot] : slots_) slots.push_back(slot);
  }
  for (const Slot& slot : slots) slot(event);
}
