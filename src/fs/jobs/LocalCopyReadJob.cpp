/*
 * Streams a file as a chain of jobs, one for each piece, that pass a single Context along.
 * PerformDisk opens the file if needed and starts the read, CheckRead judges it, directly or by
 * way of ContinueAfterAsyncIO, and PerformWorker hashes the piece. Complete hands over the
 * outcome, then either drops the Context or queues a successor with the offset moved on. A failure
 * is kept in Context::error and the job goes straight to COMPLETE, so the hashing step runs only
 * with a full piece in hand.
 */
#include "fs/jobs/LocalCopyReadJob.h"

#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/SettingsRecords.h"
#include "core/SharedBufferPool.h"
#include "core/TransferSettings.h"
#include "crypto/BaseHash.h"
#include "fs/ActivityScope.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// A probe without a stored value counts as no, as does a share without probes.
bool ProbeSays(const ShareContext& share, FSProbesController::Key probe) {
  return share.probes != nullptr && share.probes->Find(probe).value_or(0) != 0;
}

}  // namespace

void ReadFilePieceJob::Context::OnOppLockBroken(const std::string& /*path*/) {
  // The handle object stays and only its file is closed, so OpenFile finds it not open and takes a
  // new lock before it opens the file again.
  if (handle != nullptr) handle->Close();
}

ReadFilePieceJob::ReadFilePieceJob(const std::string& path, int64_t pieceSize, Callback callback,
                                   SyncFilesController* controller)
    : TridentJob(*controller, std::string_view(path)),
      path_(path),
      context_(std::make_unique<Context>(std::move(callback), pieceSize)) {
  const ShareContext& share = controller->GetShare();
  async_ = ProbeSays(share, FSProbesController::kAsyncIo) &&
           controller->GetSettings().GetBool(TransferSettings::kAsyncIo);
  // Without a bridge the handle stays null, which OpenFile turns into an EBADF error.
  if (share.bridge != nullptr) {
    context_->handle = async_ ? share.bridge->CreateAsyncFileHandle(path, controller->diskIO.get())
                              : share.bridge->CreateHandle(path, SyncHandle::kTypeFile);
  }
  SetActivity(JobActivityInfo::kReadFromDisk, controller->jobActivityMonitor);
}

// The Context is moved, which leaves finished without one, so its destructor does not call the
// callback again. Piece and digest are not carried over.
ReadFilePieceJob::ReadFilePieceJob(ReadFilePieceJob& finished)
    : TridentJob(finished),
      path_(finished.path_),
      context_(std::move(finished.context_)),
      async_(finished.async_) {}

ReadFilePieceJob::~ReadFilePieceJob() {
  // Dropped before its completion: the requester still hears of it once.
  if (context_ != nullptr && context_->callback) {
    // The answer is ignored, as no job is left to read a next piece.
    context_->callback(0, nullptr, ByteVector(), ErrorInfo());
  }
}

std::string ReadFilePieceJob::GetDescription() const {
  return context_ != nullptr ? JobActivityInfo::FormatPathOffset(path_, context_->offset) : path_;
}

bool ReadFilePieceJob::OpenFile(SyncFilesController& controller) {
  Context& context = *context_;
  SyncHandle* handle = context.handle.get();
  if (handle == nullptr) {
    context.error = ErrorInfo::FromSystemError(EBADF);
    return false;
  }
  // A file still open from an earlier piece keeps its lock and its fileSize; the size is read
  // again only after a reopen.
  if (handle->IsOpen()) return true;
  const ShareContext& share = controller.GetShare();
  const bool lockEnabled = ProbeSays(share, FSProbesController::kOpplocks) &&
                           controller.GetSettings().GetBool(TransferSettings::kFsOpplocksEnabled);
  // The lock is requested before the open, so a refusal ends the step with no file opened.
  context.oppLock =
      OppLock::Create(share.bridge->GetType(), handle->GetPath(), lockEnabled, &context);
  if (context.oppLock->GetError() != 0) {
    context.error = ErrorInfo::FromSystemError(static_cast<int>(context.oppLock->GetError()));
    LogDebug(LogCategory::kFiles,
             "FC[%R]: ReadFilePieceJob: failed to obtain opp lock for file \"%s\" - %u",
             &share.logTag, handle->GetPath().c_str(), context.oppLock->GetError());
    return false;
  }
  // A break closes the handle from the thread that delivers it.
  if (async_ || context.oppLock->RequiresHandleLocking()) handle->EnableLocking();
  const bool unbuffered = CoreSettings().unbuffered_io.load(std::memory_order_relaxed) &&
                          ProbeSays(share, FSProbesController::kUnbufferedIo);
  if (!handle->Open(0, unbuffered)) {
    context.error = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "FC[%R]: Unable to open file \"%s\" - %O", &share.logTag,
             handle->GetPath().c_str(), Obj(context.error));
    return false;
  }
  context.fileSize = static_cast<int64_t>(handle->GetSize(nullptr));
  return true;
}

// The smaller of the piece size and what is left of the file: 10000 bytes in pieces of 4096 give
// 4096, 4096 and 1808. At or past the end the result is zero or negative; PerformDisk then makes
// an empty buffer and CheckRead reports an error.
int64_t ReadFilePieceJob::PieceLength() const {
  const Context& context = *context_;
  const int64_t rest = context.fileSize - context.offset;
  return static_cast<int32_t>(context.pieceSize < rest ? context.pieceSize : rest);
}

int32_t ReadFilePieceJob::PerformDisk(SyncFilesController& controller) {
  if (!OpenFile(controller)) {
    // Nothing was submitted: an asynchronous job must not wait.
    SetAsyncReady(true);
    return COMPLETE;
  }
  const int64_t length = PieceLength();
  piece_ = std::make_shared<DiskBuffer>(static_cast<uint64_t>(length > 0 ? length : 0));
  // The rounded size may exceed the piece, which is why CheckRead accepts any count from the piece
  // length upwards.
  const uint64_t asked = SharedBufferPool::RoundUp(piece_->Size());
  // Buffer and io_ are members because an asynchronous read may still write to them after this
  // method has returned.
  io_ = IOResult();
  context_->handle->ReadAsync(piece_->Data(), static_cast<uint32_t>(asked),
                              static_cast<uint64_t>(context_->offset), &io_);
  if (async_) return SKIP;
  return CheckRead(controller);
}

int32_t ReadFilePieceJob::ContinueAfterAsyncIO(SyncFilesController& controller) {
  if (context_->error.IsError()) return COMPLETE;
  return CheckRead(controller);
}

int32_t ReadFilePieceJob::CheckRead(SyncFilesController& controller) {
  Context& context = *context_;
  if (context.error.IsError()) return COMPLETE;
  const int64_t length = PieceLength();
  if (piece_ != nullptr && !piece_->IsEmpty() && static_cast<int64_t>(io_.count) >= length) {
    return PERFORM;
  }
  // A short read that left no error on the handle, as when the file shrank after its size was
  // taken, is reported as ENOENT.
  const ErrorInfo& handleError = context.handle->GetLastError();
  context.error = handleError.IsError() ? handleError : ErrorInfo::FromSystemError(ENOENT);
  LogDebug(LogCategory::kFiles, "FC[%R]: Unable to read from file \"%s\" (%Lu %Lu) - %O",
           &controller.GetShare().logTag, context.handle->GetPath().c_str(),
           static_cast<unsigned long long>(context.offset), static_cast<unsigned long long>(length),
           Obj(handleError));
  // Dropped so that the callback gets a null piece with the error.
  piece_.reset();
  return COMPLETE;
}

int32_t ReadFilePieceJob::PerformWorker(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  std::unique_ptr<ActivityScope> scope;
  const std::shared_ptr<JobActivityMonitor> monitor = controller.jobActivityMonitor.lock();
  if (monitor != nullptr) {
    scope = std::make_unique<ActivityScope>(JobActivityInfo::kHashing,
                                            controller.jobActivityMonitor, GetDescription());
  }
  const HashProvider& provider =
      share.key != nullptr ? share.key->GetHashProvider() : HashProvider::ForAlgorithm(1);
  const std::unique_ptr<BaseHash> digest = provider.CreatePieceHash();
  digest->Update(piece_->Data(), piece_->Size());
  std::vector<uint8_t> hash(provider.GetDigestSize());
  // If Final fails, hash_ stays empty and reaches the callback that way.
  if (digest->Final(hash.data(), hash.size())) hash_ = ByteVector(hash.data(), hash.size());
  return COMPLETE;
}

bool ReadFilePieceJob::Complete(SyncFilesController& controller) {
  Context& context = *context_;
  const bool more =
      context.callback(static_cast<uint64_t>(context.offset), piece_, hash_, context.error);
  piece_.reset();
  if (!more) {
    // Lets go of the handle and the lock, and keeps the destructor from calling the callback a
    // second time.
    context_.reset();
    return true;
  }
  // The offset must move on before the successor is made: that takes the Context away, and this
  // job must not touch it afterwards.
  context.offset += context.pieceSize;
  controller.QueueEntryJob(std::make_unique<ReadFilePieceJob>(*this));
  return true;
}
