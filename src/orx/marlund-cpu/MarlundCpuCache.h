#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fs/Worker.h"
#include "fs/storage/SQLite.h"
#include "logging/LogThrottle.h"
#include "orx/marlund-cpu/MarlundCpuRequest.h"
#include "util/ByteVector.h"

class BencodedDict;

namespace MarlundCpu {

// A disk job made of a function object that runs on a disk thread and one
// that takes its result on the core thread.
template <class T>
class JobWithCompletion : public Worker::Job {
 public:
  JobWithCompletion(std::function<T()> work, std::function<void(T)> completion)
      : work_(std::move(work)), completion_(std::move(completion)) {}
  bool Execute() override {
    result_ = work_();
    return true;
  }
  bool Complete() override {
    completion_(std::move(result_));
    return true;
  }
  const char* GetName() const override { return "MarlundCpu::JobWithCompletion"; }

 private:
  std::function<T()> work_;
  std::function<void(T)> completion_;
  T result_{};
};

// Work alone: nothing is done on the core thread afterwards.
class JobWithoutCompletion : public JobWithCompletion<int> {
 public:
  explicit JobWithoutCompletion(std::function<void()> work)
      : JobWithCompletion<int>(
            [work = std::move(work)] {
              work();
              return 1;
            },
            [](int) {}) {}
};

// Where the process's final replies are kept, so that a request sent again
// is answered without running again.
class ICache {
 public:
  virtual ~ICache() = default;
  // True when a reply is kept for id; it reaches callback later (on the
  // core thread) through OnRequestComplete with no request, or, when the
  // stored reply turns out to be gone or empty, through OnCacheMiss.
  virtual bool ReadResponse(const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) = 0;
  virtual void WriteResponse(const RequestId& id, const BencodedDict& reply) = 0;
  // Forgets the replies of every job run not in live.
  virtual void RetainJobRuns(const std::set<std::string>& live) = 0;
};

// The index every cache keeps in memory: one entry per key, oldest first,
// bounded by the bencoded size of the replies. Core thread; the storage
// work runs as jobs handed to the poster, in the order posted.
class CacheBase : public ICache {
 public:
  using Poster = std::function<void(std::unique_ptr<Worker::Job>)>;
  struct IndexEntry {
    RequestId id;
    uint64_t size = 0;
  };

  // Bytes of replies handed to the poster and not written yet. Past this
  // total a reply is not stored (it is still sent), so that a disk slower
  // than the replies come never holds them all in memory.
  static constexpr uint64_t kMaxUnwrittenBytes = uint64_t{32} << 20;

  bool ReadResponse(const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) override;
  void WriteResponse(const RequestId& id, const BencodedDict& reply) override;
  void RetainJobRuns(const std::set<std::string>& live) override;

  uint64_t GetCount() const { return count_; }
  uint64_t GetTotalSize() const { return totalSize_; }
  uint64_t GetMaxSize() const { return maxSize_; }
  const std::list<IndexEntry>& GetIndex() const { return index_; }
  uint64_t GetUnwrittenBytes() const { return unwritten_->load(); }
  // Replies not stored because kMaxUnwrittenBytes was reached.
  uint64_t GetUnstoredCount() const { return unstored_; }

 protected:
  CacheBase(uint64_t maxSize, Poster poster);
  // Each returns the job that does the work, or none when it was done at
  // once.
  virtual std::unique_ptr<Worker::Job> RemoveJobEntryByKeyJob(const RequestId& id) = 0;
  virtual std::unique_ptr<Worker::Job> CacheEntryReadJob(
      const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) = 0;
  virtual std::unique_ptr<Worker::Job> CacheEntryWriteJob(const RequestId& id,
                                                          ByteVector value) = 0;
  virtual std::unique_ptr<Worker::Job> RemoveEntriesByJobRunIdsJob(
      std::set<std::string> jobRuns) = 0;

  void AddIndexEntry(RequestId id, uint64_t size);
  // Drops the entry of id from the index (a read found nothing); whether
  // there was one.
  bool ForgetIndexEntry(const RequestId& id);
  void Post(std::unique_ptr<Worker::Job> job);
  // What a read delivers: a reply, or a miss for an empty one.
  void DeliverRead(const RequestId& id, const std::weak_ptr<ITaskCallback>& callback,
                   const BencodedDict& reply);

 private:
  std::list<IndexEntry> index_;
  uint64_t count_ = 0;
  uint64_t totalSize_ = 0;
  uint64_t maxSize_;
  Poster poster_;
  // Decreased on the disk thread as each write has run.
  std::shared_ptr<std::atomic<uint64_t>> unwritten_ = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t unstored_ = 0;
  LogThrottle unstoredLine_{10000};
};

// The replies in memory; lost at exit.
class InMemoryResponseCache final : public CacheBase {
 public:
  InMemoryResponseCache(uint64_t maxSize, Poster poster);

 protected:
  std::unique_ptr<Worker::Job> RemoveJobEntryByKeyJob(const RequestId& id) override;
  std::unique_ptr<Worker::Job> CacheEntryReadJob(
      const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) override;
  std::unique_ptr<Worker::Job> CacheEntryWriteJob(const RequestId& id, ByteVector value) override;
  std::unique_ptr<Worker::Job> RemoveEntriesByJobRunIdsJob(std::set<std::string> jobRuns) override;

 private:
  std::map<RequestId, ByteVector> entries_;
};

// The replies in the SQLite database "mcpuCache.db" of the storage folder,
// found again after a restart. The constructor throws std::runtime_error
// when the database cannot be set up or holds a key that is no request id.
// Its jobs share the one handle and must run one at a time, in order.
class DbResponseCache final : public CacheBase {
 public:
  static constexpr const char* kFileName = "mcpuCache.db";
  DbResponseCache(const std::string& path, uint64_t maxSize, Poster poster, int32_t synchronousMode,
                  const std::string& journalMode);

 protected:
  std::unique_ptr<Worker::Job> RemoveJobEntryByKeyJob(const RequestId& id) override;
  std::unique_ptr<Worker::Job> CacheEntryReadJob(
      const RequestId& id, const std::weak_ptr<ITaskCallback>& callback) override;
  std::unique_ptr<Worker::Job> CacheEntryWriteJob(const RequestId& id, ByteVector value) override;
  std::unique_ptr<Worker::Job> RemoveEntriesByJobRunIdsJob(std::set<std::string> jobRuns) override;

 private:
  // A failed statement is logged and cleared, so that later jobs still
  // work. Disk thread.
  void EndStatement(const char* what);

  SQLite db_;
};

// The cache of the process, made on the first call: the database in the
// storage folder, or, without a storage folder or when the database cannot
// be set up, one in memory (with a log line).
std::shared_ptr<CacheBase> GetResponseCache();

// The cache GetResponseCache makes for these inputs.
std::shared_ptr<CacheBase> MakeResponseCache(const std::string& storagePath, uint64_t maxSize,
                                             CacheBase::Poster poster, int32_t synchronousMode,
                                             const std::string& journalMode);

}  // namespace MarlundCpu
