#include "logging/OldLogFiles.h"

#include "fs/util/OsFile.h"

#include <algorithm>
#include <cerrno>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "logging/LogClass.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds tried past the wanted time before a name collision counts as a
// failure to move the file.
constexpr int kNameAttempts = 1000;

// True when generation a is b or later (the counters wrap).
bool SameOrLater(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) >= 0;
}

}  // namespace

OldLogFiles::OldLogFiles(std::string folder, std::vector<std::unique_ptr<OldLogFile>> entries,
                         LogClass& owner)
    : folder_(std::move(folder)), owner_(owner) {
  // A pending file sorts before the archive of its name: a pending file and an
  // archive of the same name are one file (the archive of an interrupted
  // compression, which the compression replaces).
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a->time != b->time) return a->time < b->time;
    if (a->name != b->name) return a->name < b->name;
    return !a->compressed && b->compressed;
  });
  int64_t pending = 0;
  for (auto& entry : entries) {
    const bool replaced = entry->compressed && !queue_.empty() && !queue_.back()->compressed &&
                          queue_.back()->time == entry->time && queue_.back()->name == entry->name;
    if (replaced) continue;
    if (!entry->compressed) ++pending;
    queue_.push_back(std::move(entry));
  }
  pendingCount_.store(pending);
  // Archives that are only too old go at the next pass that something else
  // starts.
  if (pending == 0 && queue_.size() < owner_.MaxCompressedLogs()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  StartCompressorThread(lock);
}

OldLogFiles::~OldLogFiles() {
  Pause();
}

std::string OldLogFiles::GetPath(const OldLogFile& entry) const {
  return folder_ + "/" + entry.FileName();
}

int64_t OldLogFiles::Add(const std::string& name) {
  auto entry = std::make_unique<OldLogFile>();
  entry->time = CachedWallClockSeconds();
  entry->name = name;
  {
    // Two rotations within one second must not share a name.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty() && queue_.back()->time >= entry->time) {
      entry->time = queue_.back()->time + 1;
    }
  }
  const std::string from = folder_ + "/" + name;
  for (int attempt = 1;; ++attempt) {
    const std::string pending = GetPath(*entry);
    const bool archiveExists = !OsFile::IsNotFound((folder_ + "/" + entry->ArchiveName()).c_str());
    const int moved =
        archiveExists ? EEXIST : OsFile::RenameNoReplace(from.c_str(), pending.c_str());
    if (moved == 0) break;
    if (moved == EEXIST && attempt < kNameAttempts) {
      ++entry->time;
      continue;
    }
    owner_.ReportSystemError("failed moving file '" + from + "' -> '" + pending + "'");
    return entry->time;
  }
  const int64_t time = entry->time;
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.empty() || queue_.back()->time < time) {
    queue_.push_back(std::move(entry));
  } else {
    auto place = std::lower_bound(queue_.begin(), queue_.end(), time,
                                  [](const std::unique_ptr<OldLogFile>& each, int64_t wanted) {
                                    return each->time < wanted;
                                  });
    queue_.insert(place, std::move(entry));
  }
  pendingCount_.fetch_add(1);
  ++generation_;
  if (idle_) StartCompressorThread(lock);
  return time;
}

void OldLogFiles::StartCompressorThread(std::unique_lock<std::mutex>&) {
  idle_ = false;
  // A previous thread has set idle_ and ends without touching anything else.
  if (compressor_) compressor_->Join();
  compressor_ = std::make_unique<PosixThread>();
  compressor_->StartRaw(RunCompressor, this, nullptr, CpuMask{});
}

void* OldLogFiles::RunCompressor(void* archive) {
  static_cast<OldLogFiles*>(archive)->CompressorLoop();
  return nullptr;
}

void OldLogFiles::CompressorLoop() {
  for (;;) {
    if (pauseCount_.load() != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_ = true;
      processed_.notify_all();
      return;
    }
    int32_t generation;
    Entries removal;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation = generation_;
      removal = SelectForRemoval();
    }
    Entries kept = RemoveFiles(std::move(removal));
    OldLogFile* newestPending = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) queue_.push_front(std::move(*it));
      if (pendingCount_.load() != 0) {
        for (auto it = queue_.rbegin(); it != queue_.rend() && newestPending == nullptr; ++it) {
          if (!(*it)->compressed) newestPending = it->get();
        }
      }
    }
    bool failed = false;
    if (pendingCount_.load() != 0) {
      if (newestPending == nullptr) ASSERT_FATAL();
      if (newestPending->Compress(folder_, owner_)) {
        pendingCount_.fetch_sub(1);
      } else {
        failed = true;
      }
    }
    owner_.DeliverErrors();
    std::lock_guard<std::mutex> lock(mutex_);
    processedGeneration_.store(generation);
    processed_.notify_all();
    // A compression that failed is tried again when something new starts the
    // compressor, not at once: retrying a full disk in a loop helps nobody.
    if ((pendingCount_.load() == 0 || failed) && generation_ == generation) {
      idle_ = true;
      return;
    }
  }
}

OldLogFiles::Entries OldLogFiles::SelectForRemoval() {
  const size_t count = queue_.size();
  const size_t limit = owner_.MaxCompressedLogs();
  size_t end = count > limit ? count - limit : 0;
  const uint32_t days = owner_.LogTtlDays();
  if (days == 0) {
    end = count;
  } else {
    const int64_t now = CachedWallClockSeconds();
    const int64_t maxAge = static_cast<int64_t>(days) * kSecondsPerDay;
    while (end < count && now - queue_[end]->time > maxAge) ++end;
  }
  Entries selected;
  selected.reserve(end);
  for (size_t i = 0; i < end; ++i) selected.push_back(std::move(queue_[i]));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(end));
  return selected;
}

OldLogFiles::Entries OldLogFiles::RemoveFiles(Entries entries) {
  Entries kept;
  for (auto& entry : entries) {
    if (!owner_.DeleteFile(GetPath(*entry))) {
      kept.push_back(std::move(entry));
    } else if (!entry->compressed) {
      pendingCount_.fetch_sub(1);
    }
  }
  return kept;
}

void OldLogFiles::WaitForCompressor() {
  std::unique_lock<std::mutex> lock(mutex_);
  const int32_t generation = generation_;
  if (idle_ && pauseCount_.load() == 0) StartCompressorThread(lock);
  processed_.wait(lock, [&] {
    return SameOrLater(processedGeneration_.load(), generation) || pauseCount_.load() != 0;
  });
}

void OldLogFiles::ForEach(const Function& function) {
  Pause();
  std::deque<std::unique_ptr<OldLogFile>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(queue_);
  }
  for (const auto& entry : taken) {
    if (!function(entry->time, GetPath(*entry))) break;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto& entry : queue_) taken.push_back(std::move(entry));
  queue_ = std::move(taken);
  if (pauseCount_.fetch_sub(1) == 1 && idle_) StartCompressorThread(lock);
}

void OldLogFiles::Pause() {
  pauseCount_.fetch_add(1);
  std::unique_ptr<PosixThread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = std::move(compressor_);
    processed_.notify_all();
  }
  if (!thread) return;
  // In a forked child the thread stayed in the parent: joining would wait
  // forever.
  if (owner_.forkedChild_.load()) {
    thread->Forget();
  } else {
    thread->Join();
  }
}
