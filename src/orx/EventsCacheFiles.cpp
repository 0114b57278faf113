// The events cache's disk side: the jobs of its items, the events file
// format, and the replacing writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/Log.h"
#include "orx/EventsCache.h"
#include "util/BencEntity.h"
#include "util/BencJsonWriter.h"
#include "util/BencStreamWriter.h"
#include "util/Bencoding.h"

namespace {

bool ReadWholeFile(const std::string& path, ByteVector& bytes, bool& missing) {
  missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  bytes.clear();
  unsigned char buffer[65536];
  while (true) {
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const ByteVector& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

class SaveEventsJob final : public BaseEventsDiskJob {
 public:
  SaveEventsJob(std::weak_ptr<EventsCache> item, std::string folder, std::string fileName,
                CachedEventList events, bool claim)
      : item_(std::move(item)),
        folder_(std::move(folder)),
        fileName_(std::move(fileName)),
        events_(std::move(events)),
        claim_(claim) {}
  bool Execute() override {
    const ByteVector text = WriteEventsFile(events_);
    const std::string cacheFolder = folder_ + "/" + EventsCacheQueues::kFolder;
    struct stat info {};
    if (stat(cacheFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      mkdir(folder_.c_str(), 0700);
      mkdir(cacheFolder.c_str(), 0700);
    }
    result_ = WriteFileReplacing(folder_ + "/" + fileName_, text, claim_);
    if (result_ == EventsCache::SaveResult::kSaved) {
      LogDebug(LogCategory::kConsoleEvents,
               "MCEvents: Successfully saved events to file \"%s\" (%Z)", fileName_.c_str(),
               static_cast<uint64_t>(text.size()));
    } else if (result_ == EventsCache::SaveResult::kFailed) {
      LogMessage(LogCategory::kConsoleEvents,
                 "MCEvents: Failed to write events file \"%s\". Error %d", fileName_.c_str(),
                 errno);
    }
    return true;
  }
  void OnCompleted() override {
    if (const std::shared_ptr<EventsCache> item = item_.lock()) item->OnSaved(result_);
  }

 private:
  std::weak_ptr<EventsCache> item_;
  std::string folder_;
  std::string fileName_;
  CachedEventList events_;
  bool claim_;
  EventsCache::SaveResult result_ = EventsCache::SaveResult::kFailed;
};

class LoadEventsJob final : public BaseEventsDiskJob {
 public:
  LoadEventsJob(std::weak_ptr<EventsCache> item, std::string path, std::string fileName,
                uint64_t expectedFirstId)
      : item_(std::move(item)),
        path_(std::move(path)),
        fileName_(std::move(fileName)),
        expectedFirstId_(expectedFirstId) {}
  bool Execute() override {
    ByteVector bytes;
    bool missing = false;
    if (!ReadWholeFile(path_, bytes, missing)) {
      if (missing) {
        LogMessage(LogCategory::kConsoleEvents, "MCEvents: Events file \"%s\" doesn't exist",
                   fileName_.c_str());
      } else {
        LogMessage(LogCategory::kConsoleEvents,
                   "MCEvents: Failed to open events file \"%s\" for reading. Error %d",
                   fileName_.c_str(), errno);
      }
      return true;
    }
    if (bytes.empty()) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Events file \"%s\" is empty",
                 fileName_.c_str());
      return true;
    }
    LogDebug(LogCategory::kConsoleEvents,
             "MCEvents: Successfully loaded events from file \"%s\" (%Z)", fileName_.c_str(),
             static_cast<uint64_t>(bytes.size()));
    if (!ReadEventsFile(bytes, expectedFirstId_, events_)) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Failed to parse events file \"%s\"",
                 fileName_.c_str());
      events_.clear();
      return true;
    }
    ok_ = true;
    return true;
  }
  void OnCompleted() override {
    const std::shared_ptr<EventsCache> item = item_.lock();
    if (item == nullptr) return;
    if (ok_) {
      item->OnLoaded(std::move(events_));
    } else {
      item->OnLoadFailed();
    }
  }

 private:
  std::weak_ptr<EventsCache> item_;
  std::string path_;
  std::string fileName_;
  uint64_t expectedFirstId_;
  CachedEventList events_;
  bool ok_ = false;
};

class CheckExistenceJob final : public BaseEventsDiskJob {
 public:
  CheckExistenceJob(std::weak_ptr<EventsCache> item, std::string path, std::string fileName)
      : item_(std::move(item)), path_(std::move(path)), fileName_(std::move(fileName)) {}
  bool Execute() override {
    struct stat info {};
    exists_ = stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    LogDebug(LogCategory::kConsoleEvents, "MCEvents: Events file \"%s\" %s", fileName_.c_str(),
             exists_ ? "exists" : "doesn't exist");
    return true;
  }
  void OnCompleted() override {
    if (const std::shared_ptr<EventsCache> item = item_.lock()) item->OnExistence(exists_);
  }

 private:
  std::weak_ptr<EventsCache> item_;
  std::string path_;
  std::string fileName_;
  bool exists_ = false;
};

class DeleteJob final : public BaseEventsDiskJob {
 public:
  DeleteJob(std::string path, std::string fileName)
      : path_(std::move(path)), fileName_(std::move(fileName)) {}
  bool Execute() override {
    if (unlink(path_.c_str()) != 0) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Failed to delete file \"%s\", error %d",
                 fileName_.c_str(), errno);
    } else {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Successfully deleted file \"%s\"",
                 fileName_.c_str());
    }
    return true;
  }
  void OnCompleted() override {}

 private:
  std::string path_;
  std::string fileName_;
};

}  // namespace

// ---- Item operations that queue disk work

bool EventsCache::Save() {
  if (events_.empty() || saving_ || loading_) return false;
  if (!dirty_) return true;
  if (!submitJob_) return false;
  dirty_ = false;
  saving_ = true;
  LogDebug(LogCategory::kConsoleEvents,
           "MCEvents: Saving events to file \"%s\". Id from %Lu to %Lu", fileName_.c_str(),
           static_cast<unsigned long long>(firstId_), static_cast<unsigned long long>(lastId_));
  if (!submitJob_(std::make_unique<SaveEventsJob>(weak_from_this(), storageFolder_, fileName_,
                                                  events_, !reserved_))) {
    saving_ = false;
    dirty_ = true;
    return false;
  }
  return true;
}

bool EventsCache::Unload() {
  if (fileName_.empty()) return false;
  if (events_.empty()) return false;
  // Only a file that holds these very events lets them go: the write is
  // queued now and a later pass drops them once it has succeeded.
  if (dirty_ && !Save()) return false;
  if (!onDisk_ || dirty_ || saving_ || loading_) return false;
  events_.clear();
  LogDebug(LogCategory::kConsoleEvents,
           "MCEvents: Unloaded events with id from %Lu to %Lu to file \"%s\"",
           static_cast<unsigned long long>(firstId_), static_cast<unsigned long long>(lastId_),
           fileName_.c_str());
  return true;
}

void EventsCache::Load() {
  if (!IsValid() || !events_.empty() || loading_ || saving_ || !onDisk_ || !submitJob_) return;
  loading_ = true;
  LogDebug(LogCategory::kConsoleEvents,
           "MCEvents: Loading events from file \"%s\". Expecting id from %Lu to %Lu",
           fileName_.c_str(), static_cast<unsigned long long>(firstId_),
           static_cast<unsigned long long>(lastId_));
  if (!submitJob_(
          std::make_unique<LoadEventsJob>(weak_from_this(), FullPath(), fileName_, firstId_))) {
    loading_ = false;
  }
}

void EventsCache::CheckExistence() {
  if (!submitJob_) return;
  LogDebug(LogCategory::kConsoleEvents, "MCEvents: Checking existence of events file \"%s\"",
           fileName_.c_str());
  submitJob_(std::make_unique<CheckExistenceJob>(weak_from_this(), FullPath(), fileName_));
}

void EventsCache::Delete() {
  dirty_ = false;
  totalEvents_ = 0;
  firstId_ = lastId_ = 0;
  firstEventTs_ = lastEventTs_ = 0;
  events_.clear();
  if (fileName_.empty() || !onDisk_ || !submitJob_) return;
  onDisk_ = false;
  LogDebug(LogCategory::kConsoleEvents, "MCEvents: Deleting events file \"%s\"", fileName_.c_str());
  submitJob_(std::make_unique<DeleteJob>(FullPath(), fileName_));
}

void EventsCache::OnSaved(SaveResult result) {
  saving_ = false;
  switch (result) {
    case SaveResult::kSaved:
      onDisk_ = true;
      reserved_ = true;
      break;
    case SaveResult::kFailed:
      onDisk_ = false;
      dirty_ = true;
      break;
    case SaveResult::kNameTaken:
      // Another file holds the name: this item takes a new one and writes
      // again at the next save.
      dirty_ = true;
      if (owner_ != nullptr) Rename(owner_->NewFileName());
      break;
  }
}

void EventsCache::OnLoadFailed() {
  ++loadFailures_;
  loading_ = false;
}

void EventsCache::OnLoaded(CachedEventList events) {
  loadFailures_ = 0;
  const uint64_t n = events.size();
  if (n != totalEvents_) {
    ASSERT_FAILED();
    totalEvents_ = n;
  }
  if (n != 0 && events.front().id > firstId_) {
    ASSERT_FAILED();
    firstId_ = events.front().id;
  }
  const uint64_t last = n != 0 ? events.back().id : 0;
  if (last != lastId_) {
    ASSERT_FAILED();
    lastId_ = last;
  }
  firstEventTs_ = n != 0 ? events.front().ts : 0;
  lastEventTs_ = n != 0 ? events.back().ts : 0;
  events_ = std::move(events);
  dirty_ = false;
  loading_ = false;
  LogDebug(LogCategory::kConsoleEvents,
           "MCEvents: Loaded %z events from file \"%s\". Id from %Lu to %Lu", n, fileName_.c_str(),
           static_cast<unsigned long long>(firstId_), static_cast<unsigned long long>(last));
  if (owner_ != nullptr) owner_->NotifyLoaded();
}

// ---- Files

ByteVector WriteEventsFile(const CachedEventList& events) {
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart).AddString("events_json");
  writer.AddToken(BencStreamWriter::kListStart);
  for (const CachedEvent& event : events) {
    writer.AddToken(BencStreamWriter::kDictStart);
    writer.AddString("i").AddInt64(static_cast<int64_t>(event.id));
    writer.AddString("t").AddInt64(event.ts);
    writer.AddString("e");
    if (event.json != nullptr) {
      writer.AddByteVector(*event.json);
    } else {
      writer.AddBytes("", 0);
    }
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd).AddToken(BencStreamWriter::kDictEnd);
  return writer.TakeBuffer();
}

bool ReadEventsFile(const ByteVector& bytes, uint64_t firstId, CachedEventList& events) {
  events.clear();
  BencEntity root;
  if (Bencoding::ParseByteVector(bytes, root) == nullptr) return false;
  if (root.IsDict()) {
    const BencEntity* list = root.AsDict().Find("events_json");
    if (list == nullptr || !list->IsList()) return false;
    for (const BencEntity& element : list->GetVectorUnchecked()) {
      if (!element.IsDict()) {
        ASSERT_FAILED();
        continue;
      }
      const BencodedDict& entry = element.AsDict();
      const uint64_t id = static_cast<uint64_t>(entry.GetInt64("i", 0));
      if (id < firstId) continue;
      const std::string& text = entry.GetStringRef("e");
      events.push_back({id, entry.GetInt64("t", 0),
                        std::make_shared<const ByteVector>(text.data(), text.size())});
    }
    return true;
  }
  if (root.IsList()) {
    for (const BencEntity& element : root.GetVectorUnchecked()) {
      if (!element.IsDict()) {
        ASSERT_FAILED();
        continue;
      }
      const uint64_t id = static_cast<uint64_t>(element.AsDict().GetInt64("id", 0));
      if (id < firstId) continue;
      std::string text;
      text.reserve(1024);
      BencJson::WriteContext context{&text};
      BencJson::WriteValue(context, element);
      events.push_back({id, element.AsDict().GetInt64("ts", 0),
                        std::make_shared<const ByteVector>(text.data(), text.size())});
    }
    return true;
  }
  return false;
}

EventsCache::SaveResult WriteFileReplacing(const std::string& path, const ByteVector& bytes,
                                           bool claim) {
  if (claim) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return errno == EEXIST ? EventsCache::SaveResult::kNameTaken
                             : EventsCache::SaveResult::kFailed;
    }
    close(fd);
  }
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = WriteAll(fd, bytes) && fsync(fd) == 0;
    const int error = errno;
    ok = close(fd) == 0 && ok;
    errno = error;
  }
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    unlink(temporary.c_str());
    // A claimed name that never got its text is given back.
    if (claim) unlink(path.c_str());
    errno = error;
    return EventsCache::SaveResult::kFailed;
  }
  SyncFolder(ParentOf(path));
  return EventsCache::SaveResult::kSaved;
}
