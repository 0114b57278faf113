#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/DiskLoadController.h"
#include "fs/posix/OppLock.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

class DiskBuffer;
class DiskIO;
class FolderKey;
class IndexingBufferPool;
class JobActivityMonitor;
class RunContext;
class TransferSettings;
class SyncHandle;
class TorrentHasher;
class WorkerPool;
struct ShareContext;

// Turns one local file into its torrent description (piece digests, rolling
// checksums, file hash, info dictionary): reads it in large buffers on the
// disk threads of its drive and hashes each buffer on the worker pool, with
// the parallel reads bounded by the drive's disk load quota and the buffer
// memory by the agent-wide indexing buffer pool. The file stays open and
// locked from the start of a run to its end, across a pause. Also the
// piece-size rules (pure functions of their arguments and the settings they
// read, any thread) and the outcome of a run.
//
// Its owner starts a run, answers the control callback before each read
// (go on, cancel, pause) and keeps the indexer alive until the completion
// callback has been called: the run's jobs point to it without owning it.
//
// Threads: Start and Resume on the owner's thread while no work of the run
// is pending; reads run on the drive's disk threads, hashing on worker
// threads, and the callbacks on whichever thread finishes the step (the
// completion on the thread that releases the last pending item, or inside
// Start when the file cannot be opened). mutex_ guards the status, the file
// handle and the lock; the ok flag mirrors the status for lock-free reads.
// Bytes scheduled belong to the one scheduling chain that runs at a time.
class FullFileIndexer : public OppLockListener {
 public:
  class ReadDataJob;
  class HashDataJob;

  // Answers of the control callback.
  static constexpr int32_t kGoOn = 0;
  static constexpr int32_t kCancel = 1;
  static constexpr int32_t kPause = 2;

  using CompletionCallback = std::function<void(FullFileIndexer&)>;
  using ControlCallback = std::function<int32_t(FullFileIndexer&)>;
  // The bytes one hash job hashed, and whether the whole file is now hashed.
  using ProgressCallback = std::function<void(FullFileIndexer&, uint64_t, bool)>;

  // The outcome of one indexing run: a status code (negative codes are
  // failures), the error of opening or reading the file and the error of its
  // opportunistic lock. A value; its owner copies it under its own lock.
  class Status : public StringSerializable {
   public:
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kPaused = 1;
    static constexpr int32_t kFailure = INT32_MIN;
    static constexpr int32_t kCancelled = kFailure | 1;
    static constexpr int32_t kOplockBroken = kFailure | 2;
    static constexpr int32_t kOpenFailed = kFailure | 3;
    static constexpr int32_t kReadFailed = kFailure | 4;
    static constexpr int32_t kSizeChanged = kFailure | 5;
    static constexpr int32_t kHashFailed = kFailure | 6;
    static constexpr int32_t kFinalizeFailed = kFailure | 7;

    // A run not started yet.
    Status() : Status(kFailure, {}, {}) {}
    Status(int32_t code, const ErrorInfo& fileError, const ErrorInfo& oplockError);

    // An OK state without errors, the ok flag set.
    void Reset(int32_t code);
    // Stores the three; the ok flag goes false whatever they are.
    void Assign(int32_t code, const ErrorInfo& fileError, const ErrorInfo& oplockError);

    // The code is not negative and neither error carries an error; the ok
    // flag is not looked at.
    bool IsOk() const;
    bool IsError() const { return !IsOk(); }
    // The OK test cached at construction or Reset, which the indexer reads
    // without its lock to decide quickly whether to go on.
    bool GetOkFlag() const { return okFlag_; }
    bool IsNotOkFlag() const { return !okFlag_; }
    int32_t GetCode() const { return code_; }
    uint32_t GetErrorIndex() const { return static_cast<uint32_t>(code_) & 0x7FFFFFFF; }
    bool IsCancelled() const { return code_ == kCancelled; }
    bool IsPaused() const { return code_ == kPaused; }
    const ErrorInfo& GetFileError() const { return fileError_; }
    const ErrorInfo& GetOplockError() const { return oplockError_; }

    // "success" or "indexing paused" when OK; else
    // "error: 0x%X (file: %u, oplock: 0x%X): <failure name>".
    std::string ToString() const override;

   private:
    bool okFlag_;
    int32_t code_;
    ErrorInfo fileError_;
    ErrorInfo oplockError_;
  };

  // The largest piece a stored piece count may imply.
  static constexpr uint64_t kMaxValidPieceSize = 33554432;

  // The piece size for indexing a file of size bytes under the run context's
  // torrent_min_piece_size, torrent_max_piece_size and
  // torrent_piece_size_policy.
  static uint64_t CalcPieceSizeFromSettings(const RunContext& runContext, uint64_t size);
  static uint64_t CalcPieceSizeFromSettings(const TransferSettings& settings, uint64_t size);
  // The same rule with explicit values: policy 1 takes the square-root rule,
  // any other the count rule (about 1024 pieces at most). The result is a
  // power of two of at least 1024; a maximum that is not a power of two is
  // exceeded up to the next one.
  static uint64_t CalcPieceSizeByPolicy(uint64_t minimum, uint64_t maximum, int32_t policy,
                                        uint64_t size);
  // The piece size of a file of size bytes in count pieces (0 counts as 1):
  // the smallest power of two of at least 1024 that is not below size / count
  // rounded up.
  static uint64_t CalcPieceSize(uint64_t size, uint64_t count);
  // Whether count is the number of pieces a file of size bytes has: count
  // pieces of CalcPieceSize cover it exactly that many times, and that piece
  // size is not above maxPieceSize.
  static bool IsValidPieceCount(uint64_t size, uint64_t count,
                                uint64_t maxPieceSize = kMaxValidPieceSize);
  // The pieces of pieceSize bytes that a file of size bytes (at least 1) has.
  static uint64_t CalcPieceCount(uint64_t size, uint64_t pieceSize);
  // The smallest power of two of at least 1024 and at least bytes.
  static uint64_t RoundUpPieceSize(uint64_t bytes);
  // The size of one read buffer of the indexer: fs_indexing_read_buffer_size
  // rounded up to whole pages, but never below the largest piece the
  // settings allow.
  static uint64_t CalcBufferSize(const RunContext& runContext);
  // The read buffer of a file cut in pieces of pieceSize: whole pieces, so
  // that every read but the last starts and ends on a piece boundary; the
  // larger of one piece and bufferSize rounded down to whole pieces.
  static uint64_t WholePiecesBufferSize(uint64_t bufferSize, uint64_t pieceSize);

  FullFileIndexer();
  // A paused run is abandoned: its file closed, its hasher freed.
  virtual ~FullFileIndexer();
  FullFileIndexer(const FullFileIndexer&) = delete;
  FullFileIndexer& operator=(const FullFileIndexer&) = delete;

  // Starts a run over the first fileSize bytes (at least 1) of the file of
  // handle (closed; the indexer opens it) on drive driveId of diskPool. The
  // outcome arrives through completion, which is required.
  void Start(std::shared_ptr<JobActivityMonitor> activityMonitor,
             std::shared_ptr<RunContext> runContext, std::shared_ptr<ShareContext> share,
             std::shared_ptr<DiskIO> diskPool, int64_t driveId, std::shared_ptr<SyncHandle> handle,
             uint64_t fileSize, std::shared_ptr<FolderKey> key, CompletionCallback completion,
             ControlCallback control, ProgressCallback progress);
  // Continues a paused run (or one whose lock broke) where it stopped, with
  // new callbacks. Any other state is a caller's bug (fatal).
  void Resume(CompletionCallback completion, ControlCallback control, ProgressCallback progress);
  // The file's lock broke: the handle is closed at once and the run ends as
  // "oplock broken" once its work in flight has drained.
  void OnOppLockBroken(const std::string& path) override;

  Status GetStatus() const;
  uint64_t GetFileSize() const { return fileSize_; }
  uint64_t GetBytesIndexed() const { return bytesHashed_.load(); }
  uint64_t GetPieceCount() const { return pieceCount_; }
  // Milliseconds of the last finished run, pauses included.
  uint32_t GetDuration() const { return timer_; }
  // Valid after a successful run.
  const ByteVector& GetHash() const { return fileHash_; }
  const ByteVector& GetInfoDict() const { return infoDict_; }
  bool IsAsync() const { return async_; }
  TorrentHasher* GetHasher() const { return hasher_.get(); }
  const std::shared_ptr<DiskLoadController>& GetDiskLoadController() const {
    return diskLoadController_;
  }
  int32_t GetCompletionQueueId() const { return completionQueueId_; }
  std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const { return activityMonitor_; }
  std::shared_ptr<SyncHandle> GetHandle() const;
  // fs_opplocks_enabled, when the share's lock probe ran and succeeded.
  bool IsOppLockEnabled() const;

 private:
  Status OpenFile();
  // Consumes one pending item: asks the owner, then requests the next read
  // or releases the item.
  void ScheduleNextRead();
  void GetDiskIOQuota(DiskLoadController::DiskIOQuota quota);
  void GetIndexingBuffer(DiskLoadController::DiskIOQuota quota);
  void ReadNextChunk(DiskLoadController::DiskIOQuota quota, std::shared_ptr<DiskBuffer> buffer);
  void OnReadComplete(ReadDataJob& job);
  void OnHashComplete(HashDataJob& job);
  // A job destroyed without its work done (a pool that refused or dropped
  // it): the run fails and what the job held goes back.
  void OnReadDropped(ReadDataJob& job);
  void OnHashDropped(HashDataJob& job);
  // The first failure of a run stays: a status replaces only an OK one.
  void SetStatus(int32_t code, const ErrorInfo& fileError, const ErrorInfo& oplockError);
  void Pause();
  void ReleasePending();
  void Finish();
  void Complete();
  // Drops what a run holds but the share context.
  void ReleaseReferences();
  void CallCompletion();

  CompletionCallback completion_;
  ControlCallback control_;
  ProgressCallback progress_;
  Status status_;
  std::atomic<bool> okFlag_{false};
  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<ShareContext> share_;
  std::shared_ptr<JobActivityMonitor> activityMonitor_;
  std::shared_ptr<WorkerPool> workerPool_;
  std::shared_ptr<DiskIO> diskPool_;
  std::shared_ptr<DiskLoadController> diskLoadController_;
  // The core manager's; it outlives every run.
  IndexingBufferPool* bufferPool_ = nullptr;
  int64_t driveId_ = -1;
  int32_t completionQueueId_ = -1;
  std::shared_ptr<SyncHandle> handle_;
  std::shared_ptr<OppLock> oppLock_;
  uint64_t fileSize_ = 0;
  std::shared_ptr<FolderKey> key_;
  std::unique_ptr<TorrentHasher> hasher_;
  ByteVector fileHash_;
  ByteVector infoDict_;
  uint64_t pieceCount_ = 0;
  bool async_ = false;
  uint64_t bufferSize_ = 0;
  bool pageRoundedReads_ = false;
  uint64_t bytesScheduled_ = 0;
  std::atomic<uint64_t> bytesHashed_{0};
  uint32_t timer_ = 0;
  mutable std::mutex mutex_;
  std::atomic<int32_t> pending_{0};
  // The log prefix's folder tag and path, kept past the end of a run.
  ByteVector logTag_;
  std::string path_;
};
