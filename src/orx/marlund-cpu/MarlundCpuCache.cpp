#include "orx/marlund-cpu/MarlundCpuCache.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/FormatArgs.h"

namespace MarlundCpu {

namespace {

BencEntity ParseReply(const ByteVector& bytes) {
  BencEntity reply(BENC_DICT);
  if (!bytes.empty()) Bencoding::ParseByteVector(bytes, reply);
  if (!reply.IsDict()) reply = BencEntity(BENC_DICT);
  return reply;
}

// The process's jobs go to the disk I/O service's one thread, in the order
// posted, and complete on the core thread. Without a core (no disk I/O
// service) the job runs on the caller's thread.
void PostToDiskIO(std::unique_ptr<Worker::Job> job) {
  SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<DiskIO> diskIO = manager != nullptr ? manager->GetDiskIO() : nullptr;
  if (diskIO) {
    diskIO->Post(std::move(job));
    return;
  }
  job->Execute();
  job->Complete();
}

// A write that gives its bytes back to the count of what is not written
// yet once it has run (disk thread).
class CountedWriteJob final : public Worker::Job {
 public:
  CountedWriteJob(std::unique_ptr<Worker::Job> write,
                  std::shared_ptr<std::atomic<uint64_t>> unwritten, uint64_t size)
      : write_(std::move(write)), unwritten_(std::move(unwritten)), size_(size) {}
  ~CountedWriteJob() override { GiveBack(); }
  bool Execute() override {
    const bool finished = write_->Execute();
    GiveBack();
    return finished;
  }
  bool Complete() override { return write_->Complete(); }
  const char* GetName() const override { return write_->GetName(); }

 private:
  void GiveBack() {
    unwritten_->fetch_sub(size_);
    size_ = 0;
  }
  std::unique_ptr<Worker::Job> write_;
  std::shared_ptr<std::atomic<uint64_t>> unwritten_;
  uint64_t size_;
};

}  // namespace

CacheBase::CacheBase(uint64_t maxSize, Poster poster)
    : maxSize_(maxSize), poster_(std::move(poster)) {}

void CacheBase::Post(std::unique_ptr<Worker::Job> job) {
  if (job) poster_(std::move(job));
}

bool CacheBase::ReadResponse(const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) {
  const auto found = std::find_if(index_.begin(), index_.end(), [&id](const IndexEntry& entry) {
    return entry.id.GetText() == id.GetText();
  });
  if (found == index_.end()) return false;
  // Read again: the newest, evicted last.
  index_.splice(index_.end(), index_, found);
  Post(CacheEntryReadJob(id, callback));
  return true;
}

void CacheBase::AddIndexEntry(RequestId id, uint64_t size) {
  index_.push_back(IndexEntry{std::move(id), size});
  ++count_;
  totalSize_ += size;
}

bool CacheBase::ForgetIndexEntry(const RequestId& id) {
  for (auto it = index_.begin(); it != index_.end(); ++it) {
    if (it->id.GetText() != id.GetText()) continue;
    --count_;
    totalSize_ -= it->size;
    index_.erase(it);
    return true;
  }
  return false;
}

void CacheBase::WriteResponse(const RequestId& id, const BencodedDict& reply) {
  ByteVector bytes = reply.Serialize();
  const uint64_t size = bytes.size();
  // One entry per key: the new reply replaces the one kept before.
  const bool replaced = ForgetIndexEntry(id);
  if (unwritten_->load() + size > kMaxUnwrittenBytes) {
    // Sent but not kept: a repeat of the request runs it again, never
    // finds the reply it had before.
    if (replaced) Post(RemoveJobEntryByKeyJob(id));
    ++unstored_;
    if (const uint64_t count = unstoredLine_.Count()) {
      LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
               "MCPU: %Lu replies sent but not stored, the disk is slower than they come (%Lu "
               "since the start)",
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(unstored_));
    }
    return;
  }
  AddIndexEntry(id, size);
  if (std::unique_ptr<Worker::Job> write = CacheEntryWriteJob(id, std::move(bytes))) {
    unwritten_->fetch_add(size);
    Post(std::make_unique<CountedWriteJob>(std::move(write), unwritten_, size));
  }
  while (totalSize_ != 0 && totalSize_ >= maxSize_ && !index_.empty()) {
    const IndexEntry oldest = index_.front();
    Post(RemoveJobEntryByKeyJob(oldest.id));
    --count_;
    totalSize_ -= oldest.size;
    index_.pop_front();
  }
}

void CacheBase::RetainJobRuns(const std::set<std::string>& live) {
  std::set<std::string> known;
  for (const IndexEntry& entry : index_) known.insert(entry.id.GetJob());
  std::set<std::string> stale;
  std::set_difference(known.begin(), known.end(), live.begin(), live.end(),
                      std::inserter(stale, stale.end()));
  // The index forgets them too, so that a later request of such a run runs
  // instead of waiting for a reply that is gone.
  for (auto it = index_.begin(); it != index_.end();) {
    if (stale.count(it->id.GetJob()) == 0) {
      ++it;
      continue;
    }
    --count_;
    totalSize_ -= it->size;
    it = index_.erase(it);
  }
  Post(RemoveEntriesByJobRunIdsJob(std::move(stale)));
}

void CacheBase::DeliverRead(const RequestId& id, const std::weak_ptr<ITaskCallback>& callback,
                            const BencodedDict& reply) {
  std::shared_ptr<ITaskCallback> task = callback.lock();
  if (reply.AsEntity().GetMapUnchecked().empty()) {
    // Nothing usable was stored after all: the request runs.
    ForgetIndexEntry(id);
    if (task) task->OnCacheMiss(id);
    return;
  }
  if (task) task->OnRequestComplete(nullptr, reply);
}

// ---- In memory

InMemoryResponseCache::InMemoryResponseCache(uint64_t maxSize, Poster poster)
    : CacheBase(maxSize, std::move(poster)) {}

std::unique_ptr<Worker::Job> InMemoryResponseCache::RemoveJobEntryByKeyJob(const RequestId& id) {
  entries_.erase(id);
  return nullptr;
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::CacheEntryReadJob(
    const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) {
  const auto found = entries_.find(id);
  const BencEntity reply = ParseReply(found != entries_.end() ? found->second : ByteVector());
  DeliverRead(id, callback, reply.AsDict());
  return nullptr;
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::CacheEntryWriteJob(const RequestId& id,
                                                                       ByteVector value) {
  entries_[id] = std::move(value);
  return nullptr;
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::RemoveEntriesByJobRunIdsJob(
    std::set<std::string> jobRuns) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = jobRuns.count(it->first.GetJob()) != 0 ? entries_.erase(it) : std::next(it);
  }
  return nullptr;
}

// ---- In the database

DbResponseCache::DbResponseCache(const std::string& path, uint64_t maxSize, Poster poster,
                                 int32_t synchronousMode, const std::string& journalMode)
    : CacheBase(maxSize, std::move(poster)), db_(path) {
  db_.Open();
  // Only known values reach the pragma text.
  if (synchronousMode < 0 || synchronousMode > 3) {
    LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
             "MCPU: db_synchronous_mode %d is not 0 to 3, using 2", synchronousMode);
    synchronousMode = 2;
  }
  std::string mode = journalMode;
  if (!SQLite::IsJournalModeName(mode)) {
    LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
             "MCPU: db_journal_mode \"%s\" is no journal mode, using WAL", mode.c_str());
    mode = "WAL";
  }
  std::string pragma;
  FormatString(pragma, "PRAGMA synchronous = %d", synchronousMode);
  db_.Exec(pragma);
  pragma.clear();
  FormatString(pragma, "PRAGMA journal_mode = %s", mode.c_str());
  db_.Exec(pragma);
  {
    SQLiteTransaction transaction(db_);
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS cache(key TEXT NOT NULL PRIMARY KEY, jobRunId TEXT NOT NULL, "
        "value BLOB NOT NULL)");
    db_.Exec("CREATE INDEX IF NOT EXISTS cache_idx ON cache(jobRunId)");
  }
  if (!db_.HasError()) {
    SQLiteStatement load(db_, "SELECT key, length(value) FROM cache");
    while (SQLiteRow row = load.Step()) {
      std::string key;
      int32_t size = 0;
      row.GetText(key).GetInt(size);
      AddIndexEntry(RequestId::FromJson(key), static_cast<uint64_t>(std::max(size, 0)));
    }
  }
  if (db_.HasError()) throw std::runtime_error("Failed to initialize MCPU cache DB");
}

void DbResponseCache::EndStatement(const char* what) {
  if (!db_.HasError()) return;
  LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor, "MCPU: cache %s failed: %s",
           what, db_.GetErrorText().c_str());
  db_.ClearError();
}

std::unique_ptr<Worker::Job> DbResponseCache::RemoveJobEntryByKeyJob(const RequestId& id) {
  return std::make_unique<JobWithoutCompletion>([this, text = id.GetText()] {
    SQLiteStatement remove(db_, "DELETE FROM cache WHERE key=?");
    remove.BindText(text).Step();
    EndStatement("removal");
  });
}

std::unique_ptr<Worker::Job> DbResponseCache::CacheEntryReadJob(
    const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) {
  using Reply = std::shared_ptr<BencEntity>;
  return std::make_unique<JobWithCompletion<Reply>>(
      [this, text = id.GetText()] {
        ByteVector bytes;
        {
          SQLiteStatement read(db_, "SELECT value FROM cache WHERE key=?");
          if (SQLiteRow row = read.BindText(text).Step()) row.GetBlob(bytes);
        }
        EndStatement("read");
        return std::make_shared<BencEntity>(ParseReply(bytes));
      },
      [this, id, callback](Reply reply) {
        const BencEntity empty(BENC_DICT);
        DeliverRead(id, callback, reply ? reply->AsDict() : empty.AsDict());
      });
}

std::unique_ptr<Worker::Job> DbResponseCache::CacheEntryWriteJob(const RequestId& id,
                                                                 ByteVector value) {
  return std::make_unique<JobWithoutCompletion>(
      [this, text = id.GetText(), job = id.GetJob(), value = std::move(value)] {
        SQLiteStatement write(
            db_, "INSERT OR REPLACE INTO cache (key, jobRunId, value) VALUES (?, ?, ?)");
        write.BindText(text).BindText(job).BindBlob(value).Step();
        EndStatement("write");
      });
}

std::unique_ptr<Worker::Job> DbResponseCache::RemoveEntriesByJobRunIdsJob(
    std::set<std::string> jobRuns) {
  return std::make_unique<JobWithoutCompletion>([this, jobRuns = std::move(jobRuns)] {
    for (const std::string& jobRun : jobRuns) {
      SQLiteStatement remove(db_, "DELETE FROM cache WHERE jobRunId=?");
      remove.BindText(jobRun).Step();
      EndStatement("removal of a job run");
    }
  });
}

std::shared_ptr<CacheBase> MakeResponseCache(const std::string& storagePath, uint64_t maxSize,
                                             CacheBase::Poster poster, int32_t synchronousMode,
                                             const std::string& journalMode) {
  if (!storagePath.empty()) {
    try {
      return std::make_shared<DbResponseCache>(storagePath + "/" + DbResponseCache::kFileName,
                                               maxSize, poster, synchronousMode, journalMode);
    } catch (const std::exception& failure) {
      LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
               "Failed setting up cache, using in-memory fall back: %s", failure.what());
    }
  }
  return std::make_shared<InMemoryResponseCache>(maxSize, std::move(poster));
}

std::shared_ptr<CacheBase> GetResponseCache() {
  static const std::shared_ptr<CacheBase> cache = [] {
    SyncManager* manager = SyncManager::Instance();
    std::shared_ptr<TransferSettings> settings;
    if (manager != nullptr && manager->GetRunContext()) {
      settings = manager->GetRunContext()->settings.Get();
    }
    const int32_t synchronous =
        settings != nullptr ? settings->GetInt(TransferSettings::kDbSynchronousMode) : 2;
    const std::string journal =
        settings != nullptr ? settings->GetString(TransferSettings::kDbJournalMode) : "WAL";
    return MakeResponseCache(
        Settings::GetStoragePath(),
        static_cast<uint64_t>(CoreSettings().marlund_cpu_max_cache_size.load()), PostToDiskIO,
        synchronous, journal);
  }();
  return cache;
}

}  // namespace MarlundCpu
