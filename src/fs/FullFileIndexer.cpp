/*
 * Hashes one whole file piece by piece and builds its info dictionary and file hash, reading on
 * the drive's disk threads and hashing on worker threads. Start prepares the hasher, the oplock
 * and the handle; ScheduleNextRead then begins a chain of quota (asynchronous I/O only), buffer,
 * ReadDataJob and HashDataJob. pending_ counts the items still under way, and whoever releases the
 * last one runs Finish, which reports through the completion callback. mutex_ guards status_ and
 * handle_, while okFlag_ mirrors the status so that the jobs can test it without the lock. A
 * paused run keeps its handle, hasher and offsets, so Resume goes on where the reads stopped. The
 * static functions at the top choose piece and buffer sizes.
 */
#include "fs/FullFileIndexer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SharedBufferPool.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/TimeBase.h"

namespace {

constexpr uint64_t kMinPieceSize = 1024;
constexpr uint64_t kPageSize = 4096;
// Doubling stops here: one more step would wrap to 0.
constexpr uint64_t kLargestPowerOfTwo = uint64_t{1} << 63;

// The smallest power of two of at least start that is not below limit.
uint64_t DoubleUntil(uint64_t start, uint64_t limit) {
  // With start 1024 and limit 5000 the value goes 1024, 2048, 4096, 8192 and 8192 is returned. A
  // limit at or below start gives start itself, and a limit above 2^63 gives 2^63. The result is a
  // power of two only if start is one.
  uint64_t value = start;
  while (value < limit && value < kLargestPowerOfTwo) value <<= 1;
  return value;
}

// An integer setting widened with its sign, as the piece-size rules compare
// it.
uint64_t WidenedSetting(const TransferSettings& settings, uint64_t index) {
  // The step through int64_t extends the sign: a setting of -1 becomes 2^64 - 1, not 2^32 - 1.
  return static_cast<uint64_t>(static_cast<int64_t>(settings.GetInt(index)));
}

}  // namespace

uint64_t FullFileIndexer::CalcPieceSizeFromSettings(const RunContext& runContext, uint64_t size) {
  // The settings that Get returns are held by a temporary, which lives until the full expression
  // ends and so outlasts the nested call.
  return CalcPieceSizeFromSettings(*runContext.settings.Get(), size);
}

uint64_t FullFileIndexer::CalcPieceSizeFromSettings(const TransferSettings& settings,
                                                    uint64_t size) {
  const uint64_t minimum = WidenedSetting(settings, TransferSettings::kTorrentMinPieceSize);
  const uint64_t maximum = WidenedSetting(settings, TransferSettings::kTorrentMaxPieceSize);
  // Where the settings contradict each other the minimum wins: a maximum below it is raised to it.
  return CalcPieceSizeByPolicy(minimum, std::max(maximum, minimum),
                               settings.GetInt(TransferSettings::kTorrentPieceSizePolicy), size);
}

// Both policies return a power of two. Since DoubleUntil rounds its limit up, a maximum that is
// not a power of two can be passed: with a maximum of 5000 a large file gets pieces of 8192.
uint64_t FullFileIndexer::CalcPieceSizeByPolicy(uint64_t minimum, uint64_t maximum, int32_t policy,
                                                uint64_t size) {
  if (policy == 1) {
    // The piece size grows with half the square root of the file size, and the minimum passed in
    // plays no part. A file of 2^30 bytes has the root 32768, half of which is 16384, and gets
    // pieces of 16384 if the maximum allows it.
    const auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(size)));
    return DoubleUntil(kMinPieceSize, std::min(maximum, root >> 1));
  }
  // Aims at about 1024 pieces, starting from the rounded minimum. A file of 2^30 bytes gives 2^20,
  // so its pieces are 1 MiB unless the maximum is lower or the minimum higher.
  return DoubleUntil(RoundUpPieceSize(minimum), std::min(maximum, size >> 10));
}

// Finds the piece size for a wanted number of pieces: the size is divided with rounding up, then
// raised to a power of two. 10000 bytes in 3 pieces give 3334, then 4096. A count of 0 is taken as
// 1, which avoids a division by zero.
uint64_t FullFileIndexer::CalcPieceSize(uint64_t size, uint64_t count) {
  const uint64_t pieces = count == 0 ? 1 : count;
  return RoundUpPieceSize(size / pieces + (size % pieces != 0 ? 1 : 0));
}

// Tests a count by a round trip: the piece size it leads to must produce the same count again. For
// 10000 bytes both 3 and 4 lead to pieces of 4096, which make 3 pieces, so 3 is valid and 4 is
// not.
bool FullFileIndexer::IsValidPieceCount(uint64_t size, uint64_t count, uint64_t maxPieceSize) {
  if (count == 0) return false;
  const uint64_t pieceSize = CalcPieceSize(size, count);
  if (pieceSize > maxPieceSize) return false;
  return count == size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

// Division rounded up, without the overflow that adding pieceSize first could bring: with pieces
// of 4096, 8192 bytes give 2 and 8193 give 3. Neither argument may be 0; a size of 0 would wrap in
// the subtraction.
uint64_t FullFileIndexer::CalcPieceCount(uint64_t size, uint64_t pieceSize) {
  return (size - 1) / pieceSize + 1;
}

uint64_t FullFileIndexer::RoundUpPieceSize(uint64_t bytes) {
  return DoubleUntil(kMinPieceSize, bytes);
}

uint64_t FullFileIndexer::CalcBufferSize(const RunContext& runContext) {
  const std::shared_ptr<TransferSettings> settings = runContext.settings.Get();
  const uint64_t requested = WidenedSetting(*settings, TransferSettings::kFsIndexingReadBufferSize);
  // Rounds up to whole pages by quotient and remainder, so that a very large setting does not
  // overflow in an addition. A setting of 5000 gives 2 pages, 8192 bytes.
  const uint64_t pages = requested / kPageSize + (requested % kPageSize != 0 ? 1 : 0);
  const uint64_t largestPiece =
      RoundUpPieceSize(std::max(WidenedSetting(*settings, TransferSettings::kTorrentMinPieceSize),
                                WidenedSetting(*settings, TransferSettings::kTorrentMaxPieceSize)));
  // The buffer is never smaller than the largest piece the settings lead to, whatever read size
  // was asked for.
  return std::max(pages * kPageSize, largestPiece);
}

// Cuts the buffer down to a multiple of the piece size, since a hash job takes whole pieces from
// its offset. 10000 with pieces of 4096 gives 8192; a buffer smaller than a piece is raised to one
// piece.
uint64_t FullFileIndexer::WholePiecesBufferSize(uint64_t bufferSize, uint64_t pieceSize) {
  if (pieceSize == 0) return bufferSize;
  return std::max(pieceSize, bufferSize / pieceSize * pieceSize);
}

// ---- The jobs of a run

namespace {

// Activities of the run's jobs (JobActivityInfo).
constexpr int32_t kActivityHashing = 6;
constexpr int32_t kActivityReadFromDisk = 7;
// Work kinds of Worker::Job::GetWorkKind.
constexpr int32_t kWorkHashing = 2;
constexpr int32_t kWorkReading = 4;
// A read wakes its disk thread at once rather than at the thread's next wake.
constexpr bool kNotifyDiskThread = true;
// Above this size and duration a run reports its hashing speed.
constexpr uint64_t kSpeedMinFileSize = 104857600;
constexpr uint32_t kSpeedMinDuration = 1000;

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

// The argument of "%O", converted before it passes through the variable
// arguments.
const StringSerializable* Text(const StringSerializable& object) {
  return &object;
}

}  // namespace

// Every line of an indexer begins with its folder's tag, its address and its
// file's path.
#define INDEXER_LOG(call, format, ...)                                                             \
  call(2, "FC[%R] FullFileIndexer[%p, \"%s\"]: " format, &logTag_, static_cast<const void*>(this), \
       path_.c_str() __VA_OPT__(, ) __VA_ARGS__)

// One read of a run, on a disk thread of the file's drive: the buffer is
// filled at the file offset and handed to a hash job. It disposes of itself
// (through the indexer) once its read has ended.
class FullFileIndexer::ReadDataJob : public Worker::Job {
 public:
  ReadDataJob(FullFileIndexer* indexer, DiskLoadController::DiskIOQuota quota,
              std::shared_ptr<DiskBuffer> buffer, uint64_t offset, uint64_t length)
      : indexer_(indexer),
        quota_(quota),
        buffer_(std::move(buffer)),
        offset_(offset),
        length_(length) {}
  ~ReadDataJob() override {
    // A job destroyed before its read has ended still holds a quota, a buffer and a pending item.
    // Giving them back here lets the run come to its end instead of waiting for this read forever.
    if (!done_) indexer_->OnReadDropped(*this);
  }

  bool Execute() override {
    if (const std::shared_ptr<SyncHandle> handle = indexer_->GetHandle()) {
      handle->ReadAsync(buffer_->Data(), static_cast<uint32_t>(length_), offset_, &io_);
    } else {
      io_.error = ErrorInfo::FromSystemError(EBADF);
    }
    // An asynchronous read is only submitted: the next one is asked for now,
    // so that several reads of the file are in flight.
    const bool async = UsesAsyncIO();
    // The further read needs a pending item of its own, because this job's item is released only
    // when its read has completed. A read that could not be submitted asks for no successor.
    if (!io_.error.IsError() && async) {
      indexer_->pending_.fetch_add(1);
      indexer_->ScheduleNextRead();
    }
    if (async) return true;
    // A synchronous read has already ended, so its completion runs right here. It deletes this
    // job, and no member may be used after it.
    OnAsyncDone();
    return false;
  }
  bool OnAsyncDone() override {
    if (quota_.IsValid()) indexer_->diskLoadController_->ReleaseQuota(quota_.GetDriveId());
    quota_ = DiskLoadController::DiskIOQuota(-1);
    EndActivity();
    // Set before OnReadComplete, which destroys the job: with done_ still false the destructor
    // would report the read as dropped and release its pending item a second time.
    done_ = true;
    indexer_->OnReadComplete(*this);
    return false;
  }
  bool Complete() override { return true; }
  int32_t GetWorkKind() const override { return kWorkReading; }
  bool UsesAsyncIO() const override { return indexer_->async_; }
  std::string GetDescription() const override {
    return JobActivityInfo::FormatPathOffset(indexer_->path_, static_cast<int64_t>(offset_));
  }

  FullFileIndexer* const indexer_;
  DiskLoadController::DiskIOQuota quota_;
  std::shared_ptr<DiskBuffer> buffer_;
  const uint64_t offset_;
  const uint64_t length_;
  // Must outlive Execute for an asynchronous read, which puts its result here when it completes.
  IOResult io_;
  bool done_ = false;
};

// The hashing of one filled buffer, on a worker thread: whole pieces from
// the piece at its offset. It disposes of itself through the indexer.
class FullFileIndexer::HashDataJob : public Worker::Job {
 public:
  HashDataJob(uint64_t offset, FullFileIndexer* indexer, std::shared_ptr<DiskBuffer> buffer)
      : offset_(offset), indexer_(indexer), buffer_(std::move(buffer)) {}
  ~HashDataJob() override {
    if (!done_) indexer_->OnHashDropped(*this);
  }

  bool Execute() override {
    failed_ = !indexer_->hasher_->HashBuffer(*buffer_, offset_, &hashed_);
    // The buffer goes back to the pool as soon as its data is hashed, on failure too, so that a
    // read waiting for memory need not wait for the progress callback as well.
    indexer_->bufferPool_->ReleaseBuffer(*buffer_);
    EndActivity();
    // As with a read, this must precede the call that deletes the job, or the destructor would
    // release the buffer and the pending item again.
    done_ = true;
    indexer_->OnHashComplete(*this);
    return false;
  }
  bool Complete() override { return true; }
  int32_t GetWorkKind() const override { return kWorkHashing; }
  std::string GetDescription() const override {
    return JobActivityInfo::FormatPathOffset(indexer_->path_, static_cast<int64_t>(offset_));
  }

  const uint64_t offset_;
  uint64_t hashed_ = 0;
  FullFileIndexer* const indexer_;
  std::shared_ptr<DiskBuffer> buffer_;
  bool failed_ = false;
  bool done_ = false;
};

// ---- The run

FullFileIndexer::FullFileIndexer() = default;

FullFileIndexer::~FullFileIndexer() {
  // A paused run still holds its open handle and its hasher. Complete closes and frees them, and
  // the completion callback is not called again.
  if (GetStatus().IsPaused()) Complete();
}

FullFileIndexer::Status FullFileIndexer::GetStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::shared_ptr<SyncHandle> FullFileIndexer::GetHandle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

// Oplocks need both a probe that found them working on this share and the setting that allows
// them. A missing share, probe set or run context counts as no.
bool FullFileIndexer::IsOppLockEnabled() const {
  if (!share_ || share_->probes == nullptr ||
      !share_->probes->Find(FSProbesController::kOpplocks).value_or(0) || !runContext_) return false;
  return runContext_->settings->GetBool(TransferSettings::kFsOpplocksEnabled);
}

void FullFileIndexer::Start(std::shared_ptr<JobActivityMonitor> activityMonitor,
                            std::shared_ptr<RunContext> runContext,
                            std::shared_ptr<ShareContext> share, std::shared_ptr<DiskIO> diskPool,
                            int64_t driveId, std::shared_ptr<SyncHandle> handle, uint64_t fileSize,
                            std::shared_ptr<FolderKey> key, CompletionCallback completion,
                            ControlCallback control, ProgressCallback progress) {
  {
    std::lock_guard lock(mutex_);
    status_ = Status();
    okFlag_.store(false);
  }
  fileHash_.clear();
  infoDict_.clear();
  pieceCount_ = 0;
  bytesHashed_.store(0);
  timer_ = 0;
  bytesScheduled_ = 0;

  driveId_ = driveId;
  completionQueueId_ = SyncMessageThread::Instance().GetDiskIOQueueId();
  fileSize_ = fileSize;
  completion_ = std::move(completion);
  control_ = std::move(control);
  progress_ = std::move(progress);
  logTag_ = key->GetLogTag();
  path_ = handle->GetPath();

  // The buffer is fitted to the piece size of this very file, so that each read begins on a piece
  // boundary and can be hashed independently of the others.
  bufferSize_ = WholePiecesBufferSize(CalcBufferSize(*runContext),
                                      CalcPieceSizeFromSettings(*runContext, fileSize));
  // Without a bridge, lengths are rounded up; with one, the bridge decides.
  pageRoundedReads_ = !share->bridge || share->bridge->SupportsPageRoundedReads();
  async_ = handle->IsAsync();

  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !manager->GetDiskLoadController()) ASSERT_FATAL();
  diskLoadController_ = manager->GetDiskLoadController();
  bufferPool_ = &manager->GetIndexingBufferPool();
  INDEXER_LOG(LogDebug,
              "indexing started (disk ID: 0x%LX, file type: %u, size: %Lu, async I/O: %s, max "
              "async I/O: %u, buffer size: %Lu)",
              static_cast<uint64_t>(driveId_), static_cast<unsigned>(handle->GetType()), fileSize_,
              TrueFalse(async_), static_cast<unsigned>(diskLoadController_->GetMaxParallel()),
              bufferSize_);

  // The run context holds the pool weakly. The strong reference taken here keeps it alive for the
  // hash jobs until ReleaseReferences.
  workerPool_ = runContext->workers.lock();
  if (!workerPool_) ASSERT_FATAL();
  activityMonitor_ = std::move(activityMonitor);
  diskPool_ = std::move(diskPool);
  runContext_ = std::move(runContext);
  share_ = std::move(share);
  {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
  }
  key_ = std::move(key);

  hasher_ = std::make_unique<TorrentHasher>();
  Status result;
  if (!hasher_->Init(runContext_, *key_, fileSize_, 0) || hasher_->GetPieceCount() == 0) {
    const TransferSettings& settings = *runContext_->settings;
    INDEXER_LOG(LogMessage,
                "initialize hasher (file size: %Lu, min piece size: %u, max piece size: %u, "
                "policy: %d) - error: piece size calculation failed",
                fileSize_,
                static_cast<unsigned>(settings.GetInt(TransferSettings::kTorrentMinPieceSize)),
                static_cast<unsigned>(settings.GetInt(TransferSettings::kTorrentMaxPieceSize)),
                settings.GetInt(TransferSettings::kTorrentPieceSizePolicy));
    result = Status(Status::kOpenFailed, {}, {});
  } else {
    pieceCount_ = hasher_->GetPieceCount();
    result = OpenFile();
    // A failed open never reaches Complete, so the hasher is dropped here.
    if (!result.IsOk()) hasher_.reset();
  }

  if (result.IsOk()) {
    {
      std::lock_guard lock(mutex_);
      status_.Reset(Status::kSuccess);
      okFlag_.store(true);
    }
    timer_ = GetMonotonicMilliseconds();
    // The first item stands for the read about to be requested. It must be counted beforehand, as
    // ScheduleNextRead either passes an item on or releases it.
    pending_.store(1);
    ScheduleNextRead();
    return;
  }
  INDEXER_LOG(LogMessage, "indexing complete - %O", Text(result));
  ReleaseReferences();
  {
    std::lock_guard lock(mutex_);
    status_ = result;
    okFlag_.store(false);
  }
  // A run that cannot start reports through the same callback, from inside Start, so the owner
  // must be ready for it before Start returns.
  CallCompletion();
}

FullFileIndexer::Status FullFileIndexer::OpenFile() {
  Status result(Status::kSuccess, {}, {});
  const bool unbuffered = CoreSettings().unbuffered_io.load(std::memory_order_relaxed) &&
                          share_->probes != nullptr &&
                          share_->probes->Find(FSProbesController::kUnbufferedIo).value_or(0) != 0;
  // Held from the creation of the oplock until the handle is open: a break reported by another
  // thread meanwhile waits in OnOppLockBroken and then finds a handle it can close.
  std::lock_guard lock(mutex_);
  if (handle_->GetType() == SyncHandle::kTypeFile) {
    const int32_t bridgeKind = share_->bridge ? share_->bridge->GetType() : 0;
    oppLock_ = OppLock::Create(bridgeKind, path_, IsOppLockEnabled(), this);
    if (oppLock_->GetError() != 0) {
      INDEXER_LOG(LogMessage,
                  "open file (unbufferd I/O: %s) - error: 0x%X: failed to obtain oplock",
                  TrueFalse(unbuffered), oppLock_->GetError());
      result.Assign(Status::kOpenFailed, {},
                    ErrorInfo::FromSystemError(static_cast<int>(oppLock_->GetError())));
    }
  }
  if (result.IsOk()) {
    // A lock break closes the handle from another thread, and asynchronous
    // reads complete on other threads.
    const bool shared = async_ || (oppLock_ && oppLock_->RequiresHandleLocking());
    if (shared) handle_->EnableLocking();
    handle_->Open(0, unbuffered);
    if (handle_->GetLastError().IsError()) {
      result = Status(Status::kOpenFailed, handle_->GetLastError(), {});
      const char* lockKind =
          !oppLock_ ? "n/a" : (oppLock_->RequiresHandleLocking() ? "async" : "sync");
      INDEXER_LOG(LogMessage, "open file (unbufferd I/O: %s, thread-safe: %s, oplock: %s) - %O",
                  TrueFalse(unbuffered), TrueFalse(shared), lockKind, Text(result));
    }
  }
  if (!result.IsOk()) oppLock_.reset();
  return result;
}

// Each caller hands over one pending item. With more to read it travels on with the request; on a
// cancel, a pause, a failure or the end of the file it is released here. The control callback is
// asked before every read, and once more when nothing is left to read.
void FullFileIndexer::ScheduleNextRead() {
  if (okFlag_.load()) {
    const int32_t answer = control_ ? control_(*this) : kGoOn;
    if (answer == kCancel) {
      SetStatus(Status::kCancelled, {}, {});
    } else if (answer == kPause) {
      Pause();
    } else if (bytesScheduled_ < fileSize_) {
      // The pending item passes to the quota or buffer request.
      if (async_) {
        diskLoadController_->RequestQuota(
            driveId_, [this](DiskLoadController::DiskIOQuota quota) { GetDiskIOQuota(quota); });
      } else {
        GetIndexingBuffer(DiskLoadController::DiskIOQuota(-1));
      }
      return;
    }
  }
  ReleasePending();
}

void FullFileIndexer::GetDiskIOQuota(DiskLoadController::DiskIOQuota quota) {
  GetIndexingBuffer(quota);
}

void FullFileIndexer::GetIndexingBuffer(DiskLoadController::DiskIOQuota quota) {
  // Rounded reads can carry bytesScheduled_ past the end of the file, and the clamp keeps the
  // subtraction from wrapping. With 8192 of 10000 bytes scheduled and a buffer size of 8192, the
  // last request is for 1808.
  const uint64_t left = fileSize_ - std::min(bytesScheduled_, fileSize_);
  bufferPool_->RequestBuffer(std::min(bufferSize_, left),
                             [this, quota](std::shared_ptr<DiskBuffer> buffer) {
                               ReadNextChunk(quota, std::move(buffer));
                             });
}

void FullFileIndexer::ReadNextChunk(DiskLoadController::DiskIOQuota quota,
                                    std::shared_ptr<DiskBuffer> buffer) {
  if (buffer->IsEmpty()) {
    // The shared buffer pool had no memory for it: nothing was read.
    SetStatus(Status::kReadFailed, ErrorInfo::FromSystemError(ENOMEM), {});
    const Status status = GetStatus();
    INDEXER_LOG(LogMessage, "read file (offset: %Lu, size: %z) - %O", bytesScheduled_,
                static_cast<size_t>(std::min(bufferSize_, fileSize_ - bytesScheduled_)),
                Text(status));
    if (quota.IsValid()) diskLoadController_->ReleaseQuota(quota.GetDriveId());
    ReleasePending();
    return;
  }
  const uint64_t end = buffer->GetEnd();
  const uint64_t length = pageRoundedReads_ ? SharedBufferPool::RoundUp(end) : end;
  auto job = std::make_unique<ReadDataJob>(this, quota, std::move(buffer), bytesScheduled_, length);
  job->SetCompletionQueueId(completionQueueId_);
  job->SetActivity(kActivityReadFromDisk, activityMonitor_);
  // Advanced before the job is queued: the disk thread may run the job and schedule the next read
  // before AddJob returns, and that read must start at the new offset.
  bytesScheduled_ += length;
  std::unique_ptr<Worker::Job> queued(std::move(job));
  // A drive without a pool leaves the job here; destroying it fails the run.
  diskPool_->AddJob(driveId_, queued, kNotifyDiskThread);
}

// For a synchronous file of one chunk pending_ starts at 1; the hash job makes it 2 and the next
// request 3. That request finds nothing left and releases its item, this read releases its own,
// and the hash job's release brings the count to 0 and runs Finish.
void FullFileIndexer::OnReadComplete(ReadDataJob& job) {
  std::unique_ptr<ReadDataJob> owned(&job);
  if (okFlag_.load()) {
    const uint64_t end = job.buffer_->GetEnd();
    if (job.io_.error.IsError()) {
      SetStatus(Status::kReadFailed, job.io_.error, {});
      const Status status = GetStatus();
      INDEXER_LOG(LogMessage, "read file (offset: %Lu, size: %z) - %O", job.offset_,
                  static_cast<size_t>(job.length_), Text(status));
    } else if (job.io_.count == end) {
      auto hash = std::make_unique<HashDataJob>(job.offset_, this, std::move(job.buffer_));
      hash->SetActivity(kActivityHashing, activityMonitor_);
      pending_.fetch_add(1);
      workerPool_->AddJob(std::move(hash));
      if (!async_) {
        pending_.fetch_add(1);
        ScheduleNextRead();
      }
      // The job is destroyed before its item is released: the last release may run the completion
      // callback, in which the owner may destroy the indexer.
      owned.reset();
      ReleasePending();
      return;
    } else {
      SetStatus(Status::kSizeChanged, {}, {});
      const Status status = GetStatus();
      INDEXER_LOG(LogDebug, "read file (offset: %Lu, size: %z) - %O (bytes read: %z)", job.offset_,
                  static_cast<size_t>(job.length_), Text(status),
                  static_cast<size_t>(job.io_.count));
    }
  }
  // Reached when the read failed, came back with the wrong count or belongs to a run that has
  // already failed; no hash job has taken the buffer in these cases.
  bufferPool_->ReleaseBuffer(*job.buffer_);
  owned.reset();
  ReleasePending();
}

void FullFileIndexer::OnHashComplete(HashDataJob& job) {
  std::unique_ptr<HashDataJob> owned(&job);
  if (job.failed_) {
    SetStatus(Status::kHashFailed, {}, {});
    const Status status = GetStatus();
    INDEXER_LOG(LogMessage, "hash file piece (offset: %Lu, piece size: %z, pieces count: %z) - %O",
                job.offset_, static_cast<size_t>(hasher_->GetPieceSize()),
                static_cast<size_t>(pieceCount_), Text(status));
  } else {
    // The sum is this job's own view of the total after its addition. Jobs may end in any order,
    // and the progress callback gets true from the one whose addition reaches the file size.
    const uint64_t hashed = bytesHashed_.fetch_add(job.hashed_) + job.hashed_;
    if (progress_) progress_(*this, job.hashed_, hashed == fileSize_);
  }
  owned.reset();
  ReleasePending();
}

// Called from the job's destructor, so unlike OnReadComplete it must not take ownership of the
// job.
void FullFileIndexer::OnReadDropped(ReadDataJob& job) {
  if (job.quota_.IsValid()) diskLoadController_->ReleaseQuota(job.quota_.GetDriveId());
  job.EndActivity();
  SetStatus(Status::kReadFailed, ErrorInfo::FromSystemError(ECANCELED), {});
  const Status status = GetStatus();
  INDEXER_LOG(LogMessage, "read file (offset: %Lu, size: %z) - %O", job.offset_,
              static_cast<size_t>(job.length_), Text(status));
  if (job.buffer_) bufferPool_->ReleaseBuffer(*job.buffer_);
  ReleasePending();
}

void FullFileIndexer::OnHashDropped(HashDataJob& job) {
  job.EndActivity();
  SetStatus(Status::kHashFailed, {}, {});
  bufferPool_->ReleaseBuffer(*job.buffer_);
  ReleasePending();
}

void FullFileIndexer::SetStatus(int32_t code, const ErrorInfo& fileError,
                                const ErrorInfo& oplockError) {
  std::lock_guard lock(mutex_);
  // The first failure is kept. Errors that follow from it, such as those of other reads still in
  // flight, do not hide the cause.
  if (!status_.IsOk()) return;
  status_ = Status(code, fileError, oplockError);
  okFlag_.store(status_.GetOkFlag());
}

void FullFileIndexer::Pause() {
  std::lock_guard lock(mutex_);
  if (!status_.IsOk()) return;
  status_.Reset(Status::kPaused);
  // The flag stays true so that reads already in flight are still hashed. The pause takes full
  // effect when the last of them has released its item.
  okFlag_.store(true);
}

void FullFileIndexer::ReleasePending() {
  // fetch_sub returns the count before the subtraction, so 1 marks the last item. Just one thread
  // sees it, and Finish needs no further guard against running twice.
  if (pending_.fetch_sub(1) == 1) Finish();
}

void FullFileIndexer::Finish() {
  Status status = GetStatus();
  if (status.IsPaused()) {
    INDEXER_LOG(LogDebug, "indexing paused - file size: %Lu, %Lu%% indexed", fileSize_,
                bytesHashed_.load() * 100 / fileSize_);
    // Complete is left out: handle, hasher and offsets must survive for Resume. If the owner never
    // resumes, the destructor cleans up.
    CallCompletion();
    return;
  }
  if (status.IsError()) {
    INDEXER_LOG(LogDebug, "indexing complete - %O", Text(status));
    Complete();
    CallCompletion();
    return;
  }
  if (bytesScheduled_ < fileSize_) ASSERT_FATAL();
  if (bytesHashed_.load() == fileSize_) {
    // Has to come before Complete, which destroys the hasher.
    if (!hasher_->BuildInfoDict(infoDict_, fileHash_)) {
      infoDict_.clear();
      fileHash_.clear();
      SetStatus(Status::kFinalizeFailed, {}, {});
      status = GetStatus();
      INDEXER_LOG(LogDebug, "indexing complete - %O", Text(status));
    }
  } else {
    {
      std::lock_guard lock(mutex_);
      status_.Assign(Status::kSizeChanged, {}, {});
      okFlag_.store(false);
      status = status_;
    }
    INDEXER_LOG(LogDebug, "indexing complete - %O (total bytes indexed: %Lu, expected: %Lu)",
                Text(status), bytesHashed_.load(), fileSize_);
  }
  Complete();
  CallCompletion();
}

void FullFileIndexer::Complete() {
  // Turns the start time into a duration. Time spent paused is included, as neither Pause nor
  // Resume touches the timer.
  if (timer_ != 0) timer_ = GetMonotonicMilliseconds() - timer_;
  const Status status = GetStatus();
  if (status.IsPaused()) {
    INDEXER_LOG(LogDebug, "indexing complete - %O - indexing wasn't resumed and was abandoned",
                Text(status));
  } else if (status.IsOk()) {
    char speed[32] = "<unknown>";
    if (timer_ > kSpeedMinDuration && fileSize_ > kSpeedMinFileSize) {
      // MiB times 1000 over milliseconds: 200 MiB in 2000 ms give 100.00. The shift drops a
      // fraction of a MiB, which matters little above the minimum size.
      const float rate = static_cast<float>(fileSize_ >> 20) * 1000.0f / static_cast<float>(timer_);
      std::snprintf(speed, sizeof(speed), "%.2f MB/s", static_cast<double>(rate));
    }
    INDEXER_LOG(LogDebug,
                "indexing complete - %O - duration: %u ms, avg hash speed: %s, file size: %Lu, "
                "hash piece size: %z, hash pieces count: %z, hash: %O",
                Text(status), timer_, speed, fileSize_,
                static_cast<size_t>(hasher_->GetPieceSize()), static_cast<size_t>(pieceCount_),
                Text(fileHash_));
  }
  {
    std::lock_guard lock(mutex_);
    if (handle_) handle_->Close();
  }
  hasher_.reset();
  ReleaseReferences();
}

void FullFileIndexer::ReleaseReferences() {
  std::shared_ptr<SyncHandle> handle;
  std::shared_ptr<OppLock> oppLock;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but destroyed at the end of the function, so that no destructor
    // runs while mutex_ is held, which OnOppLockBroken takes too.
    handle = std::move(handle_);
    oppLock = std::move(oppLock_);
  }
  workerPool_.reset();
  activityMonitor_.reset();
  diskPool_.reset();
  diskLoadController_.reset();
  runContext_.reset();
  key_.reset();
}

void FullFileIndexer::CallCompletion() {
  // The owner may let the indexer go from its callback: nothing of it is
  // touched afterwards.
  const CompletionCallback completion = completion_;
  if (completion) completion(*this);
}

void FullFileIndexer::Resume(CompletionCallback completion, ControlCallback control,
                             ProgressCallback progress) {
  {
    std::lock_guard lock(mutex_);
    if (!status_.IsPaused() && !status_.GetOplockError().IsError()) ASSERT_FATAL();
  }
  INDEXER_LOG(LogDebug, "indexing resumed");
  completion_ = std::move(completion);
  control_ = std::move(control);
  progress_ = std::move(progress);
  {
    std::lock_guard lock(mutex_);
    status_.Reset(Status::kSuccess);
    okFlag_.store(true);
  }
  // The pause let the count run down to 0, so the resumed chain needs a new item. The callbacks
  // and the status are set by then, since ScheduleNextRead reads both.
  pending_.fetch_add(1);
  ScheduleNextRead();
}

// Closes the handle at once but does not end the run itself: the items in flight run out and the
// last one calls Finish.
void FullFileIndexer::OnOppLockBroken(const std::string& /*path*/) {
  const Status broken(Status::kOplockBroken, {}, {});
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    if (handle_) {
      handle_->Close();
      closed = true;
    }
    // Set under the same lock as the close, so that a read failing on the closed handle cannot
    // record its error first. A run that had already failed keeps its earlier status.
    if (status_.IsOk()) {
      status_ = broken;
      okFlag_.store(false);
    }
  }
  // Logged outside the lock: the log's own lock is never taken under it.
  if (closed) INDEXER_LOG(LogDebug, "indexing interrupted - %O", Text(broken));
}
