#include "orx/EventsCache.h"

#include <algorithm>

#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/BencJsonWriter.h"
#include "util/BencStreamWriter.h"
#include "util/FormatArgs.h"
#include "util/Random.h"

namespace {

// An event's text as the cache keeps, writes and uploads it: its registered
// secrets masked, as the log would mask them (a service's error or a name a
// peer chose in the message). A value is masked in its JSON-escaped form
// whole, so the text stays JSON. Unchanged texts stay shared.
std::shared_ptr<const ByteVector> MaskedText(std::shared_ptr<const ByteVector> json) {
  LogSecrets& secrets = LogSecrets::Instance();
  if (json == nullptr || secrets.LongestLength() == 0) return json;
  ByteVector copy(*json);
  const size_t length = secrets.Mask(reinterpret_cast<char*>(copy.data()), copy.size());
  if (length == copy.size() && copy == *json) return json;
  copy.resize(length);
  return std::make_shared<const ByteVector>(std::move(copy));
}

}  // namespace

bool BaseEventsDiskJob::Complete() {
  const std::shared_ptr<EventsCacheGuard> guard = guard_.lock();
  if (guard != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(guard->mutex);
    OnCompleted();
  }
  return true;
}

// ---- Items

EventsCache::EventsCache(EventsCacheQueues* owner, EventsJobSubmitter submitJob,
                         std::string storageFolder, std::string fileName, bool reserved)
    : owner_(owner),
      submitJob_(std::move(submitJob)),
      storageFolder_(std::move(storageFolder)),
      fileName_(std::move(fileName)),
      reserved_(reserved) {}

EventsCache::~EventsCache() {
  if (totalEvents_ == 0) Delete();
}

std::string EventsCache::FullPath() const { return storageFolder_ + "/" + fileName_; }

void EventsCache::UpdateRange() {
  totalEvents_ = events_.size();
  if (events_.empty()) {
    firstId_ = lastId_ = 0;
    firstEventTs_ = lastEventTs_ = 0;
    return;
  }
  firstId_ = events_.front().id;
  firstEventTs_ = events_.front().ts;
  lastId_ = events_.back().id;
  lastEventTs_ = events_.back().ts;
}

void EventsCache::SetCounters(uint64_t firstId, uint64_t lastId, uint64_t total, int64_t firstTs,
                              int64_t lastTs) {
  firstId_ = firstId;
  lastId_ = lastId;
  totalEvents_ = total;
  firstEventTs_ = firstTs;
  lastEventTs_ = lastTs;
}

void EventsCache::AddEvent(const CachedEvent& event) {
  events_.push_back({event.id, event.ts, MaskedText(event.json)});
  totalEvents_ = events_.size();
  lastId_ = event.id;
  lastEventTs_ = event.ts;
  if (events_.size() == 1) {
    firstId_ = event.id;
    firstEventTs_ = event.ts;
  }
  dirty_ = true;
}

bool EventsCache::IsValid() const {
  return totalEvents_ != 0 && !fileName_.empty() && loadFailures_ <= kMaxLoadFailures &&
         (onDisk_ || dirty_ || saving_ || loading_);
}

void EventsCache::Rename(std::string fileName) {
  fileName_ = std::move(fileName);
  reserved_ = false;
}

size_t EventsCache::CopyEvents(CachedEventList& out, size_t max) {
  if (totalEvents_ == 0) {
    ASSERT_FAILED();
    return 0;
  }
  if (!IsValid()) return 0;
  if (events_.empty()) {
    Load();
    return 0;
  }
  for (const CachedEvent& event : events_) {
    if (max != 0 && out.size() >= max) break;
    out.push_back(event);
  }
  return out.size();
}

size_t EventsCache::RemoveOlderThan(int64_t cutoff) {
  size_t removed = 0;
  while (!events_.empty() && events_.front().ts < cutoff) {
    events_.pop_front();
    ++removed;
  }
  if (removed != 0) {
    UpdateRange();
    dirty_ = true;
  }
  return removed;
}

size_t EventsCache::RemoveThrough(uint64_t lastId) {
  size_t removed = 0;
  while (!events_.empty() && events_.front().id <= lastId) {
    events_.pop_front();
    ++removed;
  }
  if (removed != 0) {
    UpdateRange();
    dirty_ = true;
  }
  return removed;
}

void EventsCache::WriteMetadata(BencStreamWriter& writer) {
  writer.AddString("file_name").AddString(fileName_.c_str());
  writer.AddString("first_id").AddInt64(static_cast<int64_t>(firstId_));
  writer.AddString("last_id").AddInt64(static_cast<int64_t>(lastId_));
  writer.AddString("total_events").AddInt64(static_cast<int64_t>(totalEvents_));
  writer.AddString("first_event_ts").AddInt64(firstEventTs_);
  writer.AddString("last_event_ts").AddInt64(lastEventTs_);
  Save();
}

// ---- Queues

bool EventsCacheQueues::CheckQueue(int queue) {
  if (queue == 0 || queue == 1) return true;
  ASSERT_FAILED();
  return false;
}

const std::deque<std::shared_ptr<EventsCache>>& EventsCacheQueues::GetQueue(int queue) const {
  return queues_[CheckQueue(queue) ? queue : 0];
}

bool EventsCacheQueues::IsNameInUse(const std::string& name) const {
  for (const auto& queue : queues_) {
    for (const std::shared_ptr<EventsCache>& item : queue) {
      if (item->GetFileName() == name) return true;
    }
  }
  return false;
}

std::string EventsCacheQueues::NewFileName() const {
  // The engine gives a fixed sequence until seeded; a name in use is drawn
  // again, then taken from a counter so that the loop always ends.
  std::string name;
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t number = 0;
    if (attempt < 16) {
      RandomBytes(&number, sizeof(number));
    } else {
      number = attempt;
    }
    name.clear();
    FormatString(name, "%s/clienthistory%x.dat", kFolder, number);
    if (!IsNameInUse(name)) return name;
  }
}

bool EventsCacheQueues::IsCacheFileName(const std::string& name) {
  static const std::string prefix = std::string(kFolder) + "/clienthistory";
  static const std::string suffix = ".dat";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 8) return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::shared_ptr<EventsCache> EventsCacheQueues::NewItem() {
  return std::make_shared<EventsCache>(this, submitJob_, storageFolder_, NewFileName(), false);
}

void EventsCacheQueues::AddEvent(int queue, const CachedEvent& event) {
  if (!CheckQueue(queue)) return;
  auto& items = queues_[queue];
  if (!items.empty()) {
    EventsCache& last = *items.back();
    if (last.GetTotalEvents() < EventsCache::kMaxEvents &&
        ((last.IsValid() && !last.GetEvents().empty()) || last.GetTotalEvents() == 0)) {
      last.AddEvent(event);
      return;
    }
  }
  items.push_back(NewItem());
  items.back()->AddEvent(event);
}

size_t EventsCacheQueues::GetEvents(int queue, CachedEventList& out, size_t max) {
  if (!CheckQueue(queue)) return 0;
  DropInvalidFront();
  if (queues_[queue].empty()) return 0;
  return queues_[queue].front()->CopyEvents(out, max);
}

void EventsCacheQueues::DropInvalidFront() {
  for (auto& items : queues_) {
    while (!items.empty() && !items.front()->IsValid()) items.pop_front();
  }
}

void EventsCacheQueues::ManageMemory(int queue) {
  if (!CheckQueue(queue)) return;
  // A copy: a load completed synchronously may change the queue.
  const std::deque<std::shared_ptr<EventsCache>> items = queues_[queue];
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    EventsCache& item = *items[i];
    const bool inMemory = item.IsValid() && !item.GetEvents().empty();
    if (i == n - 1 && i >= 2) break;
    if (i < 2) {
      if (inMemory) {
        if (!item.IsOnDisk() && i != n - 1) item.Save();
      } else {
        item.Load();
      }
      continue;
    }
    if (inMemory) item.Unload();
  }
}

void EventsCacheQueues::ExpireEvents(int64_t cutoff) {
  for (auto& items : queues_) {
    for (auto it = items.begin(); it != items.end();) {
      if ((*it)->GetLastEventTs() < cutoff) {
        // Whatever the item still holds is expired: it counts nothing, so
        // its destruction deletes its file.
        (*it)->Delete();
        it = items.erase(it);
        continue;
      }
      if ((*it)->GetFirstEventTs() < cutoff) (*it)->RemoveOlderThan(cutoff);
      ++it;
    }
  }
}

uint64_t EventsCacheQueues::RemoveThrough(int queue, uint64_t lastId) {
  if (!CheckQueue(queue)) return 0;
  uint64_t removed = 0;
  auto& items = queues_[queue];
  while (!items.empty()) {
    EventsCache& front = *items.front();
    if (front.GetEvents().empty() && front.GetTotalEvents() != 0) {
      // Unloaded: whole when all of its ids are acknowledged.
      if (front.GetLastId() > lastId) break;
      removed += front.GetTotalEvents();
      front.Delete();
      items.pop_front();
      continue;
    }
    removed += front.RemoveThrough(lastId);
    if (front.GetTotalEvents() != 0) break;
    items.pop_front();
  }
  return removed;
}

void EventsCacheQueues::RemoveAll() {
  for (auto& items : queues_) {
    while (!items.empty()) {
      items.front()->Delete();
      items.pop_front();
    }
  }
}

uint64_t EventsCacheQueues::CountEvents(int queue) const {
  if (!CheckQueue(queue)) return 0;
  uint64_t count = 0;
  for (const auto& item : queues_[queue]) {
    if (item->IsValid()) count += item->GetTotalEvents();
  }
  return count;
}

bool EventsCacheQueues::HasEvents(int queue) const { return CountEvents(queue) != 0; }

int64_t EventsCacheQueues::GetOldestEventTime(int queue) const {
  if (!CheckQueue(queue)) return 0;
  for (const auto& item : queues_[queue]) {
    if (item->IsValid()) return item->GetFirstEventTs();
  }
  return 0;
}

void EventsCacheQueues::WriteMetadata(BencStreamWriter& writer) {
  DropInvalidFront();
  static constexpr const char* kKeys[2] = {"cache", "cache_ew"};
  for (int queue = 0; queue < 2; ++queue) {
    if (queues_[queue].empty()) continue;
    LogDebug(LogCategory::kConsoleEvents, "MCEvents: Saving events caches metadata with key \"%S\"", kKeys[queue]);
    writer.AddString(kKeys[queue]).AddToken(BencStreamWriter::kListStart);
    for (const std::shared_ptr<EventsCache>& item : queues_[queue]) {
      writer.AddToken(BencStreamWriter::kDictStart);
      item->WriteMetadata(writer);
      writer.AddToken(BencStreamWriter::kDictEnd);
    }
    writer.AddToken(BencStreamWriter::kListEnd);
  }
}

uint64_t EventsCacheQueues::LoadMetadata(const BencodedDict& metadata, int64_t now) {
  uint64_t largest = 0;
  static constexpr const char* kKeys[2] = {"cache", "cache_ew"};
  for (int queue = 0; queue < 2; ++queue) {
    const BencEntity* list = metadata.Find(kKeys[queue]);
    if (list == nullptr || !list->IsList()) continue;
    LogDebug(LogCategory::kConsoleEvents, "MCEvents: Loading events caches metadata with key \"%S\"", kKeys[queue]);
    for (const BencEntity& element : list->GetVectorUnchecked()) {
      if (!element.IsDict()) continue;
      const BencodedDict& entry = element.AsDict();
      const std::string fileName = entry.GetString("file_name");
      const uint64_t total = static_cast<uint64_t>(entry.GetInt64("total_events", 0));
      if (fileName.empty() || total == 0) ASSERT_FAILED();
      // A name outside the cache folder's pattern could lead a later
      // delete anywhere: such an item is not used.
      const bool usable = IsCacheFileName(fileName) && !IsNameInUse(fileName);
      auto item = std::make_shared<EventsCache>(this, submitJob_, storageFolder_,
                                                usable ? fileName : std::string(), true);
      item->SetCounters(static_cast<uint64_t>(entry.GetInt64("first_id", 0)),
                        static_cast<uint64_t>(entry.GetInt64("last_id", 0)), total,
                        entry.GetInt64("first_event_ts", 0), entry.GetInt64("last_event_ts", now));
      item->SetOnDisk(true);
      if (!item->IsValid()) {
        LogMessage(LogCategory::kConsoleEvents, "MCEvents: Found invalid cache item: %s", fileName.c_str());
        // Its file, if any, is left alone.
        item->SetOnDisk(false);
        continue;
      }
      item->CheckExistence();
      queues_[queue].push_back(std::move(item));
    }
    if (!queues_[queue].empty()) largest = std::max(largest, queues_[queue].back()->GetLastId());
  }
  const BencEntity* older = metadata.Find("events");
  if (older != nullptr && older->IsList()) {
    std::shared_ptr<EventsCache> item = NewItem();
    for (const BencEntity& element : older->GetVectorUnchecked()) {
      if (!element.IsDict()) continue;
      std::string text;
      text.reserve(1024);
      BencJson::WriteContext context{&text};
      BencJson::WriteValue(context, element);
      item->AddEvent({static_cast<uint64_t>(element.AsDict().GetInt64("id", 0)),
                      element.AsDict().GetInt64("ts", 0),
                      std::make_shared<const ByteVector>(text.data(), text.size())});
    }
    if (item->IsValid()) {
      largest = std::max(largest, item->GetLastId());
      queues_[0].push_back(std::move(item));
    }
  }
  return largest;
}
