#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fs/Worker.h"
#include "util/ByteVector.h"

class BencStreamWriter;
class BencodedDict;
class EventsCacheQueues;

// One console event waiting for upload: its id, its wall-clock second and
// its JSON text, shared (never changed) by the cache, write snapshots and
// upload batches.
struct CachedEvent {
  uint64_t id = 0;
  int64_t ts = 0;
  std::shared_ptr<const ByteVector> json;
};

using CachedEventList = std::deque<CachedEvent>;

// What the cache's disk jobs complete under: the owner's recursive mutex,
// reached through a weak reference so that completions arriving after the
// owner went are dropped.
struct EventsCacheGuard {
  std::recursive_mutex mutex;
};

// A disk job of the events cache. Its work runs on a disk thread and
// touches only its own fields; Complete (core thread) applies its result
// under the owner's mutex, or drops it when the owner has gone.
class BaseEventsDiskJob : public Worker::Job {
 public:
  void SetGuard(std::weak_ptr<EventsCacheGuard> guard) { guard_ = std::move(guard); }
  bool Complete() final;
  virtual void OnCompleted() = 0;

 private:
  std::weak_ptr<EventsCacheGuard> guard_;
};

// Takes a job to run on the disk I/O pool; false when the job was dropped
// unrun (no pool), so that the caller undoes what it marked for it.
using EventsJobSubmitter = std::function<bool(std::unique_ptr<BaseEventsDiskJob>)>;

// One item of the cache: at most kMaxEvents events and the file
// "clienthistorycache/clienthistory<hex>.dat" of the storage folder that
// holds them while they are not in memory. Events leave memory only once
// the file holds them: a failed write keeps them in memory, marked dirty.
// All operations under the owner's mutex.
class EventsCache : public std::enable_shared_from_this<EventsCache> {
 public:
  static constexpr uint64_t kMaxEvents = 5000;
  static constexpr uint64_t kMaxLoadFailures = 4;

  // fileName relative to storageFolder; reserved: the file is known to be
  // this item's own (restored from the metadata), so the first write need
  // not claim the name.
  EventsCache(EventsCacheQueues* owner, EventsJobSubmitter submitJob, std::string storageFolder,
              std::string fileName, bool reserved);
  ~EventsCache();
  EventsCache(const EventsCache&) = delete;
  EventsCache& operator=(const EventsCache&) = delete;

  // Keeps the event with its registered secrets masked: the file, the
  // memory and the uploads hold that text.
  void AddEvent(const CachedEvent& event);
  // Queues a write of dirty in-memory events; false when there is nothing
  // to write or a load or write is in flight.
  bool Save();
  // Drops the in-memory events when the file already holds them; otherwise
  // queues their write (a later pass drops them). True when dropped.
  bool Unload();
  void Load();
  void CheckExistence();
  // Empties the item and deletes its file when it has one.
  void Delete();
  // Appends copies of the in-memory events to out while it holds fewer than
  // max (0: no limit); the size of out. Starts a load of an unloaded item.
  size_t CopyEvents(CachedEventList& out, size_t max);
  bool IsValid() const;
  // Events older than cutoff leave the front; the number removed.
  size_t RemoveOlderThan(int64_t cutoff);
  // Events with ids up to lastId leave the front; the number removed.
  size_t RemoveThrough(uint64_t lastId);
  void WriteMetadata(BencStreamWriter& writer);

  // Job results (core thread, under the owner's mutex).
  enum class SaveResult : uint8_t { kSaved, kFailed, kNameTaken };
  void OnSaved(SaveResult result);
  void OnLoaded(CachedEventList events);
  void OnLoadFailed();
  void OnExistence(bool exists) { onDisk_ = exists; }
  // A new name, drawn by the owner, for a name found taken on disk.
  void Rename(std::string fileName);

  const std::string& GetFileName() const { return fileName_; }
  const CachedEventList& GetEvents() const { return events_; }
  uint64_t GetFirstId() const { return firstId_; }
  uint64_t GetLastId() const { return lastId_; }
  uint64_t GetTotalEvents() const { return totalEvents_; }
  int64_t GetFirstEventTs() const { return firstEventTs_; }
  int64_t GetLastEventTs() const { return lastEventTs_; }
  bool IsDirty() const { return dirty_; }
  bool IsOnDisk() const { return onDisk_; }
  bool IsLoading() const { return loading_; }
  bool IsSaving() const { return saving_; }
  uint64_t GetLoadFailures() const { return loadFailures_; }
  // Restores the counters of a metadata entry.
  void SetCounters(uint64_t firstId, uint64_t lastId, uint64_t total, int64_t firstTs,
                   int64_t lastTs);
  void SetOnDisk(bool onDisk) { onDisk_ = onDisk; }

 private:
  void UpdateRange();
  std::string FullPath() const;

  EventsCacheQueues* owner_;
  EventsJobSubmitter submitJob_;
  std::string storageFolder_;
  std::string fileName_;
  CachedEventList events_;
  uint64_t firstId_ = 0;
  uint64_t lastId_ = 0;
  uint64_t totalEvents_ = 0;
  int64_t firstEventTs_ = 0;
  int64_t lastEventTs_ = 0;
  bool dirty_ = false;
  bool onDisk_ = false;
  bool loading_ = false;
  bool saving_ = false;
  // The file name is this item's: claimed on disk by its first write.
  bool reserved_ = false;
  uint64_t loadFailures_ = 0;
};

// The cache's two queues of items, front = oldest: 0 ordinary events
// ("cache" in the metadata), 1 errors and warnings ("cache_ew"). Under the
// owner's mutex; a queue index other than 0 or 1 is reported and ignored.
class EventsCacheQueues {
 public:
  static constexpr const char* kFolder = "clienthistorycache";

  EventsCacheQueues() = default;
  EventsCacheQueues(const EventsCacheQueues&) = delete;
  EventsCacheQueues& operator=(const EventsCacheQueues&) = delete;

  void SetSubmitter(EventsJobSubmitter submitJob) { submitJob_ = std::move(submitJob); }
  // Called when an item's events were read back from its file (under the
  // owner's mutex): uploads waiting for them need not wait for a tick.
  void SetLoadedCallback(std::function<void()> onLoaded) { onLoaded_ = std::move(onLoaded); }
  void NotifyLoaded() const {
    if (onLoaded_) onLoaded_();
  }
  void SetStorageFolder(std::string folder) { storageFolder_ = std::move(folder); }
  const std::string& GetStorageFolder() const { return storageFolder_; }

  void AddEvent(int queue, const CachedEvent& event);
  // Copies of the events of the queue's front valid item (at most max, 0:
  // all); 0 while that item loads.
  size_t GetEvents(int queue, CachedEventList& out, size_t max);
  void DropInvalidFront();
  // Keeps the two front items and the last in memory, the rest on disk.
  void ManageMemory(int queue);
  // Items whose newest event is older than cutoff leave; others lose their
  // older in-memory events.
  void ExpireEvents(int64_t cutoff);
  // Removes the acknowledged events (ids up to lastId) from the queue's
  // front items; the number removed.
  uint64_t RemoveThrough(int queue, uint64_t lastId);
  void RemoveAll();
  uint64_t CountEvents(int queue) const;
  bool HasEvents(int queue) const;
  int64_t GetOldestEventTime(int queue) const;

  // The "cache" and "cache_ew" lists of the metadata; also queues the write
  // of every dirty item.
  void WriteMetadata(BencStreamWriter& writer);
  // Restores both queues (and the older "events" list) from the metadata;
  // the largest restored last id.
  uint64_t LoadMetadata(const BencodedDict& metadata, int64_t now);

  // A file name unused by every item of both queues.
  std::string NewFileName() const;
  // "clienthistorycache/clienthistory<1 to 8 lower-case hex digits>.dat".
  static bool IsCacheFileName(const std::string& name);
  const std::deque<std::shared_ptr<EventsCache>>& GetQueue(int queue) const;

 private:
  static bool CheckQueue(int queue);
  std::shared_ptr<EventsCache> NewItem();
  bool IsNameInUse(const std::string& name) const;

  EventsJobSubmitter submitJob_;
  std::function<void()> onLoaded_;
  std::string storageFolder_;
  std::array<std::deque<std::shared_ptr<EventsCache>>, 2> queues_;
};

// The events file text of a list of events, and its reading (both the
// "events_json" dictionary and the older top-level list); false when the
// bytes are not one of the two forms. Events below firstId are skipped.
ByteVector WriteEventsFile(const CachedEventList& events);
bool ReadEventsFile(const ByteVector& bytes, uint64_t firstId, CachedEventList& events);
// Writes bytes to path through a temporary file, flushed and renamed over
// it, so that the path holds the old or the new text whole. With claim, the
// path must not exist yet (kNameTaken otherwise).
EventsCache::SaveResult WriteFileReplacing(const std::string& path, const ByteVector& bytes,
                                           bool claim);
