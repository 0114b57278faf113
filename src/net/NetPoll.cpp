/*
 * Keeps three structures in step: the pollfd array, the target array parallel to it, and the map
 * from target to index. Targets hold raw addresses into the pollfd array, so whenever growth or
 * compaction moves an entry, its target is given the new address. Remove only blanks an entry; the
 * slot stays until Compact.
 */
#include "net/NetPoll.h"

#include <algorithm>
#include <cerrno>

#include "logging/Log.h"
#include "util/posix/PollCalls.h"

namespace {

// A pass reads at most this much of the wake pipe: one byte is written per
// pass, and whatever a short read leaves makes the next wait return at once.
constexpr size_t kWakeDrainBytes = 15;

}  // namespace

void PollTarget::OnSecondTick(int64_t) {}

NetPoll::~NetPoll() {
  // Once the blank entries are gone, only the wake pipe's may be left. In pipe mode Init must have
  // run, since without it there is no entry at all and the check below is fatal.
  Compact();
  if (!semaphoreMode_) {
    if (entries_.size() != 1) ASSERT_FATAL();
    if (wakePipe_[0] != 0) CloseDescriptor(wakePipe_[0]);
    if (wakePipe_[1] != 0) CloseDescriptor(wakePipe_[1]);
  }
}

void NetPoll::Init(bool semaphoreMode) {
  index_.clear();
  index_.max_load_factor(1.0f);
  targets_.clear();
  entries_.clear();
  pendingWakes_.store(0);
  dirty_ = false;
  semaphoreMode_ = semaphoreMode;
  if (semaphoreMode) return;
  AppendEntry();
  // The null key stands for the wake pipe in slot 0. AppendEntry skips it, and Dispatch knows the
  // pipe by its null target.
  index_[nullptr] = 0;
  targets_.push_back(nullptr);
  if (!OpenNonBlockingPipe(wakePipe_)) ASSERT_FATAL();
  entries_[0] = pollfd{wakePipe_[0], POLLIN, 0};
}

void NetPoll::AppendEntry() {
  const pollfd* before = entries_.data();
  entries_.push_back(pollfd{-1, 0, 0});
  if (entries_.data() == before) return;
  // The vector moved: every target still holds the old address.
  for (const auto& [target, index] : index_) {
    if (target != nullptr) target->SetPollEntry(&entries_[index]);
  }
}

void NetPoll::Add(PollTarget* target) {
  if (index_.count(target) != 0) ASSERT_FATAL();
  AppendEntry();
  const uint64_t index = entries_.size() - 1;
  index_[target] = index;
  targets_.push_back(target);
  target->SetPollEntry(&entries_[index]);
}

void NetPoll::Remove(PollTarget* target) {
  auto found = index_.find(target);
  if (found == index_.end()) return;
  // This blanks the descriptor, which is the mark Compact looks for.
  target->ClearPollEntry();
  index_.erase(found);
  dirty_ = true;
}

void NetPoll::Compact() {
  size_t i = 0;
  while (i < entries_.size()) {
    if (entries_[i].fd == -1) {
      // i stays put, because the former last entry now sits here and needs the same test.
      // Descriptors {5, -1, 7, -1} become {5, -1, 7}, then {5, 7}.
      RemoveAt(i);
    } else {
      ++i;
    }
  }
  dirty_ = false;
}

void NetPoll::RemoveAt(size_t index) {
  const size_t last = entries_.size() - 1;
  if (index != last) {
    entries_[index] = entries_[last];
    PollTarget* moved = targets_[last];
    targets_[index] = moved;
    auto found = index_.find(moved);
    if (found != index_.end()) {
      found->second = index;
      moved->SetPollEntry(&entries_[index]);
    }
  }
  entries_.pop_back();
  targets_.pop_back();
}

bool NetPoll::Wait(uint32_t timeoutMs) {
  if (semaphoreMode_) return semaphore_.TimedWait(timeoutMs);
  const int ready = PollEntries(entries_.data(), entries_.size(), static_cast<int>(timeoutMs));
  if (ready >= 0) return ready > 0;
  LogMessage(LogCategory::kNetwork, "POLL: poll failed with err=%d", errno);
  ASSERT_FATAL();
}

void NetPoll::Dispatch(bool wakeOnly) {
  const size_t count = wakeOnly ? std::min<size_t>(entries_.size(), 1) : entries_.size();
  for (size_t i = 0; i < count; ++i) {
    // Re-read at every step: a target's call may have appended entries.
    pollfd& entry = entries_[i];
    if (entry.revents == 0) continue;
    // Cleared before the call, since the target may add entries and leave this reference dangling.
    entry.revents = 0;
    PollTarget* target = targets_[i];
    if (target == nullptr) {
      DrainWakePipe();
    } else {
      target->OnPollEvents();
    }
  }
}

void NetPoll::DrainWakePipe() {
  DiscardBytes(wakePipe_[0], kWakeDrainBytes);
}

void NetPoll::Wake() {
  if (semaphoreMode_) {
    semaphore_.Post();
    return;
  }
  // Of three calls in one pass, the first moves the count from 0 to 1 and writes; the others see 1
  // and 2 and rely on that byte.
  if (pendingWakes_.fetch_add(1) == 0) WriteWakeByte(wakePipe_[1]);
}
