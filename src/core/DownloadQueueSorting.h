#pragma once

#include <boost/circular_buffer.hpp>

#include <cstdint>
#include <functional>

#include "fs/FileEntryWeakPtr.h"

class SyncFileEntry;

// A folder's download-queue ordering: decides in which order a peer starts
// the downloads waiting in its queue. Each ordering supplies its comparator;
// the sort of the queue is the base's, so that all orderings sort and drop
// repeats alike.
//
// Core thread only. The folder's files controller holds its current ordering
// by std::shared_ptr and replaces it whole; an ordering never changes after
// construction. A comparator may refer to the ordering that made it, so it is
// used only while that ordering lives.
class DownloadQueueSorting {
 public:
  // Whether the ordering keeps a priority in each entry: installing a
  // ByFilename ordering resets the priorities kept in the folder's entries.
  enum class Type : uint8_t {
    ByTime = 0,
    ByFilename = 1,
  };

  // A peer's download queue: bounded, the front is the next entry to start.
  // Entries are held weakly; one released from the tree while queued no
  // longer resolves.
  using Queue = boost::circular_buffer<FileEntryWeakPtr>;

  // True when the first entry must start downloading before the second; a
  // strict weak ordering over the entries of a queue. An empty comparator
  // means the ordering cannot sort.
  using Comparator = std::function<bool(SyncFileEntry* const&, SyncFileEntry* const&)>;

  // Each call returns a comparator of its own.
  virtual Comparator GetQueueComparator() const = 0;
  virtual ~DownloadQueueSorting();

  DownloadQueueSorting(const DownloadQueueSorting&) = delete;
  DownloadQueueSorting& operator=(const DownloadQueueSorting&) = delete;

  Type GetType() const { return type_; }
  // The ordering keeps a priority in each entry, so installing it must first
  // clear the priorities every entry holds.
  bool NeedsPriorityReset() const { return type_ == Type::ByFilename; }

  // Drops the elements that no longer resolve, sorts the rest in place,
  // unstably, then drops every element that holds the same entry as the one
  // kept just before it; the queue's capacity stays. False, with the queue
  // untouched, when the comparator is empty. Needs the core lock.
  bool SortQueue(Queue& queue) const;

 protected:
  explicit DownloadQueueSorting(Type type) : type_(type) {}

 private:
  const Type type_;
};
