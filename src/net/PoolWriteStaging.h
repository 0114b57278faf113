#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <boost/circular_buffer.hpp>
#include <boost/circular_buffer/space_optimized.hpp>

#include "util/PacketBuffer.h"

class DataPipe;

// Where a pool's network thread stages data per pipe before handing it over:
// each pipe's items in arrival order, and the schedule of pipes in the order
// in which they got their first pending item. Delivery serves the pipes in
// turns, about 1 MiB per pass. Staging never refuses or drops an item: the
// rings double their limit when full.
//
// Threads: the pool's network thread.
class PoolWriteStaging {
 public:
  static constexpr size_t kItemRingSize = 32;
  static constexpr size_t kScheduleSize = 256;
  // A pass stops handing over data once it has written more than this.
  static constexpr uint64_t kPassBytes = 0xFFFFF;

  struct Entry {
    explicit Entry(DataPipe* target);

    boost::circular_buffer_space_optimized<PacketSpan> items;
    size_t limit = kItemRingSize;
    bool scheduled = false;
    DataPipe* pipe;
  };

  PoolWriteStaging();
  PoolWriteStaging(const PoolWriteStaging&) = delete;
  PoolWriteStaging& operator=(const PoolWriteStaging&) = delete;

  void Add(DataPipe* target, PacketSpan&& item);
  // One pass of delivery: Flush, then Write item by item, in turns, a pipe's
  // turn ending when its chain takes no more (a Write that queued and a
  // Flush that left bytes queued); true when any byte was handed over.
  bool Deliver();
  // Releases every item staged for pipe and forgets it.
  void Drop(const DataPipe* pipe);
  bool HasItems(const DataPipe* pipe) const;

  // For tests.
  const Entry* Find(const DataPipe* pipe) const;
  size_t ScheduledCount() const { return schedule_.size(); }
  const Entry* ScheduledAt(size_t index) const { return schedule_[index]; }

 private:
  void Schedule(Entry* entry);
  // Hands entry's items to its pipe until the pass's bytes run out.
  void DeliverEntry(Entry* entry, uint64_t& bytes);

  std::unordered_map<const DataPipe*, Entry> table_;
  // The entry whose pipe is being handed data: a pipe that closes from its
  // own Flush or Write drops it then, and the delivery forgets it after.
  Entry* delivering_ = nullptr;
  bool droppedWhileDelivering_ = false;
  boost::circular_buffer_space_optimized<Entry*> schedule_;
  size_t scheduleLimit_ = kScheduleSize;
};
