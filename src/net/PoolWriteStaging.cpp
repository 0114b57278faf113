#include "net/PoolWriteStaging.h"

#include <algorithm>
#include <utility>

#include "net/DataPipe.h"

namespace {

template <typename Ring>
void GrowWhenFull(Ring& ring, size_t& limit, size_t minimum) {
  if (ring.size() < limit) return;
  limit *= 2;
  ring.set_capacity(typename Ring::capacity_type(limit, minimum));
}

}  // namespace

PoolWriteStaging::Entry::Entry(DataPipe* target)
    : items(decltype(items)::capacity_type(kItemRingSize, kItemRingSize)), pipe(target) {}

PoolWriteStaging::PoolWriteStaging()
    : schedule_(decltype(schedule_)::capacity_type(kScheduleSize, kScheduleSize)) {}

void PoolWriteStaging::Add(DataPipe* target, PacketSpan&& item) {
  auto [found, created] = table_.try_emplace(target, target);
  Entry& entry = found->second;
  GrowWhenFull(entry.items, entry.limit, kItemRingSize);
  entry.items.push_back(std::move(item));
  if (!entry.scheduled) Schedule(&entry);
}

void PoolWriteStaging::Schedule(Entry* entry) {
  entry->scheduled = true;
  GrowWhenFull(schedule_, scheduleLimit_, kScheduleSize);
  schedule_.push_back(entry);
}

bool PoolWriteStaging::Deliver() {
  size_t turns = schedule_.size();
  uint64_t bytes = 0;
  // A pipe that closes while it is written drops other pipes' places: the
  // schedule may run out before the turns counted at the start.
  while (turns > 0 && !schedule_.empty() && bytes <= kPassBytes) {
    Entry* entry = schedule_.front();
    schedule_.pop_front();
    --turns;
    delivering_ = entry;
    if (entry->pipe->Flush()) DeliverEntry(entry, bytes);
    delivering_ = nullptr;
    if (droppedWhileDelivering_) {
      droppedWhileDelivering_ = false;
      table_.erase(entry->pipe);
      continue;
    }
    if (!entry->items.empty()) {
      GrowWhenFull(schedule_, scheduleLimit_, kScheduleSize);
      schedule_.push_back(entry);
    }
  }
  return bytes != 0;
}

void PoolWriteStaging::DeliverEntry(Entry* entry, uint64_t& bytes) {
  while (!entry->items.empty()) {
    PacketSpan item = std::move(entry->items.front());
    entry->items.pop_front();
    if (entry->items.empty()) entry->scheduled = false;
    bytes += item.length;
    const bool taken = entry->pipe->Write(std::move(item));
    if (bytes > kPassBytes || droppedWhileDelivering_) return;
    // A write that queued is no full socket yet (TCP queues up to its
    // write-out threshold): the chain's Flush answers whether it takes more,
    // else a pass would hand a pipe one item.
    if (!taken && (entry->items.empty() || !entry->pipe->Flush())) return;
  }
}

void PoolWriteStaging::Drop(const DataPipe* pipe) {
  auto found = table_.find(pipe);
  if (found == table_.end()) return;
  Entry* entry = &found->second;
  auto scheduled = std::find(schedule_.begin(), schedule_.end(), entry);
  if (scheduled != schedule_.end()) schedule_.erase(scheduled);
  if (entry == delivering_) {
    entry->items.clear();
    entry->scheduled = false;
    droppedWhileDelivering_ = true;
    return;
  }
  table_.erase(found);
}

bool PoolWriteStaging::HasItems(const DataPipe* pipe) const {
  const Entry* entry = Find(pipe);
  return entry != nullptr && !entry->items.empty();
}

const PoolWriteStaging::Entry* PoolWriteStaging::Find(const DataPipe* pipe) const {
  auto found = table_.find(pipe);
  return found == table_.end() ? nullptr : &found->second;
}
