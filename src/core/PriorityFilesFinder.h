#pragma once

#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/FileEntryWeakPtr.h"

class PeerID;
class ScheduledTask;
class SyncFileEntry;
class SyncPeer;

// Hears from a peer's priority files finder what became of each file it was
// given. Core thread only.
class PriorityFilesFinderListener {
 public:
  // A priority peer has the file: it is fetched from there.
  virtual void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) = 0;
  // Every priority peer in asked knows it lacks the file.
  virtual void OnFileMissingOnPriorityPeers(
      SyncFileEntry* entry, const std::vector<std::shared_ptr<SyncPeer>>& asked) = 0;
  // A top-ranked priority peer already downloads the file.
  virtual void OnFileDownloadingFromPriorityPeer(SyncFileEntry*, const PeerID&) {}
  // A pass over the queue ended.
  virtual void OnPriorityFilesQueueProcessed() = 0;
  virtual ~PriorityFilesFinderListener() = default;
};

// Before a peer queues a file while the folder has priority peers, the file
// waits here until a pass (on a task, at most once per interval) finds a
// priority peer that has it, learns that none has it, or keeps it for the
// next pass while some priority peer's availability of it is unknown.
// Entries are held weakly: one that changed or left the tree while queued is
// dropped when its turn comes. Owned by its peer; core thread only.
class PriorityFilesFinder {
 public:
  // A capacity of 0 refuses every file. owner gives the transfer and the id
  // of the log lines.
  PriorityFilesFinder(SyncPeer* owner, PriorityFilesFinderListener* listener, size_t capacity,
                      int32_t interval);
  ~PriorityFilesFinder();
  PriorityFilesFinder(const PriorityFilesFinder&) = delete;
  PriorityFilesFinder& operator=(const PriorityFilesFinder&) = delete;

  // Appends the entry; false, with nothing changed, when the queue is full.
  bool TryPush(SyncFileEntry* entry);
  // Makes the task on first use and arms it.
  void Schedule();
  // size >= factor x capacity for 0 < factor <= 1; any other factor is
  // logged and size == capacity answers.
  bool IsFull(float factor) const;
  // Drops the task; the queue keeps its entries for the next Schedule.
  void StopTask();
  // Whether a peer of peers (non-empty) already downloads the entry: any of
  // them in a cluster of kind 2, else one ranked like the first by the
  // transfer's peers policy (the listener hears which).
  bool CheckDownloadingOnPriorityPeers(SyncFileEntry* entry,
                                       const std::vector<std::shared_ptr<SyncPeer>>& peers);
  // The task's body: one pass over the queue. Always done.
  bool ProcessFilesQueueToCheckPriorityPeers();

  PriorityFilesFinderListener* GetListener() const { return listener_; }
  // A null listener is stored too (logged: nothing hears the passes then).
  void SetListener(PriorityFilesFinderListener* listener);
  size_t GetQueueSize() const { return queue_.size(); }
  size_t GetCapacity() const { return queue_.capacity(); }
  // Null until the first Schedule and after StopTask.
  ScheduledTask* GetTask() const { return task_.get(); }

 private:
  // Makes the task on first use and arms it with reason.
  void Arm(const char* reason);

  SyncPeer* owner_;
  PriorityFilesFinderListener* listener_;
  int32_t interval_;
  boost::circular_buffer<FileEntryWeakPtr> queue_;
  std::shared_ptr<ScheduledTask> task_;
};
