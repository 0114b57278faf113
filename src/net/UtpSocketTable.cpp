/*
 * Keeps sockets in hash chains threaded by index through one growing array, so the links stay
 * valid when growth moves the entries. An erased slot joins a free list that uses the same next
 * field, and an insertion takes from that list before it uses a fresh slot. Lookup, insertion and
 * removal pick the chain by the same hash, so they agree on where a key lives.
 */
#include "net/UtpSocketTable.h"

#include "logging/Log.h"
#include "util/LittleEndian.h"

uint32_t UtpSocketTableBase::Hash(const UtpAddress& address, uint32_t id) {
  uint32_t hash = 0;
  for (int i = 0; i < 16; i += 4) {
    hash ^= LoadLittleEndian32(address.bytes + i);
    // Rotating left by 13 bits after each word makes the order of the four words count; a plain
    // xor would hash swapped words alike.
    hash = hash << 13 | hash >> 19;
  }
  return hash ^ address.port ^ id;
}

UtpSocketTableBase::UtpSocketTableBase(const char* generation)
    : entries_(15), generation_(generation) {
  for (int32_t& bucket : buckets_) bucket = -1;
}

void* UtpSocketTableBase::Find(const UtpAddress& address, uint32_t id) const {
  for (int32_t i = buckets_[Hash(address, id) % kBuckets]; i != -1; i = entries_[i].next) {
    if (entries_[i].id == id && entries_[i].address == address) return entries_[i].value;
  }
  return nullptr;
}

void UtpSocketTableBase::Insert(const UtpAddress& address, uint32_t id, void* value) {
  int32_t index;
  if (free_ != -1) {
    index = free_;
    free_ = entries_[index].next;
  } else {
    if (used_ == entries_.size()) entries_.resize(entries_.size() * 2);
    index = static_cast<int32_t>(used_++);
  }
  int32_t& bucket = buckets_[Hash(address, id) % kBuckets];
  // The old head becomes the new entry's next before the head is overwritten, or the rest of the
  // chain would be lost.
  entries_[index] = Entry{address, id, value, bucket};
  bucket = index;
  ++count_;
}

bool UtpSocketTableBase::Erase(const UtpAddress& address, uint32_t id) {
  for (int32_t* link = &buckets_[Hash(address, id) % kBuckets]; *link != -1;
       link = &entries_[*link].next) {
    Entry& entry = entries_[*link];
    if (entry.id != id || !(entry.address == address)) continue;
    // Copied first, because unlinking overwrites *link, which then no longer names the slot to
    // free.
    const int32_t index = *link;
    *link = entry.next;
    entry.value = nullptr;
    entry.next = free_;
    free_ = index;
    --count_;
    return true;
  }
  return false;
}

std::vector<void*> UtpSocketTableBase::Values() const {
  std::vector<void*> values;
  values.reserve(count_);
  for (int32_t head : buckets_) {
    for (int32_t i = head; i != -1; i = entries_[i].next) values.push_back(entries_[i].value);
  }
  return values;
}

void UtpSocketTableBase::NoteDropped() {
  if (const uint64_t count = droppedLine_.Count()) {
    LogDebug(LogCategory::kNetwork,
             "UDP: %s: too many half-open connections, SYN dropped (%t since the last such line)",
             generation_, count);
  }
}

void UtpSocketTableBase::NoteGaveWay(size_t halfOpen) {
  if (const uint64_t count = gaveWayLine_.Count()) {
    LogDebug(LogCategory::kNetwork,
             "UDP: %s: %t accepted connections closed to make room (the host holding the most "
             "gives way; %zu half-open of %u sockets)",
             generation_, count, halfOpen, count_);
  }
}
