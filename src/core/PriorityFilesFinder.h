#pragma once

#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <memory>
#include <vector>

class PeerID;
class ScheduledTask;
class SyncFileEntry;
class SyncPeer;

// Hears from a peer's priority files finder what became of each file it was
// given. Core thread only.
class PriorityFilesFinderListener {
 public:
  virtual void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) = 0;
  virtual void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                            const std::vector<std::shared_ptr<SyncPeer>>& asked) = 0;
  virtual void OnFileDownloadingFromPriorityPeer(SyncFileEntry*, const PeerID&) {}
  virtual void OnPriorityFilesQueueProcessed() = 0;
  virtual ~PriorityFilesFinderListener() = default;
};

// Before a peer queues a file while the folder has priority peers, the file
// waits here until one of those peers is found to have it. This form holds
// the queue but asks no priority peer yet: nothing leaves the queue and the
// listener hears nothing. Owned by its peer; core thread only.
class PriorityFilesFinder {
 public:
  // A capacity of 0 refuses every file.
  PriorityFilesFinder(SyncPeer* owner, PriorityFilesFinderListener* listener, size_t capacity,
                      int32_t interval);
  ~PriorityFilesFinder();
  PriorityFilesFinder(const PriorityFilesFinder&) = delete;
  PriorityFilesFinder& operator=(const PriorityFilesFinder&) = delete;

  // False, with nothing changed, when the queue is full.
  bool TryPush(SyncFileEntry* entry);
  void Schedule();
  // size >= factor x capacity for 0 < factor <= 1; size == capacity else.
  bool IsFull(float factor) const;
  void StopTask();
  // Whether a top-ranked peer of peers already downloads the entry.
  bool CheckDownloadingOnPriorityPeers(SyncFileEntry* entry,
                                       const std::vector<std::shared_ptr<SyncPeer>>& peers);
  PriorityFilesFinderListener* GetListener() const { return listener_; }
  void SetListener(PriorityFilesFinderListener* listener) { listener_ = listener; }
  size_t GetQueueSize() const { return queue_.size(); }

 private:
  SyncPeer* owner_;
  PriorityFilesFinderListener* listener_;
  int32_t interval_;
  boost::circular_buffer<SyncFileEntry*> queue_;
};
