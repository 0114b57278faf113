#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/DiskBuffer.h"
#include "fs/jobs/TridentJob.h"
#include "fs/posix/OppLock.h"
#include "fs/util/Handle.h"
#include "util/ByteVector.h"

// Reads a file of the folder piece by piece for a requester that wants its
// content (a download filled from a local copy with the same hash): each job
// reads one piece on the drive's disk thread, hashes it with the folder's
// piece digest on a worker thread and hands piece, digest and the stream's
// error to the callback on the core thread; when the callback asks for more,
// a copy of the job carries the open stream on to the next piece. Every
// failure reaches the callback, which alone ends the stream.
//
// Threads: one owner at a time, as every trident job: the Context, handle
// and buffer are used by the thread of the current step only; a lock break
// closes the handle from the thread that delivers it (the handle is then
// shared with locking).
class ReadFilePieceJob : public TridentJob {
 public:
  // offset, the piece (null after a failure), its digest (empty unless
  // read) and the stream's error; true asks for the next piece.
  using Callback = std::function<bool(uint64_t offset, std::shared_ptr<DiskBuffer> piece,
                                      const ByteVector& hash, const ErrorInfo& error)>;

  // One read stream: its place, the open file and its lock, the callback.
  class Context final : public OppLockListener {
   public:
    Context(Callback callback, int64_t pieceSize)
        : pieceSize(pieceSize), callback(std::move(callback)) {}
    // Closes the file; the next piece opens it again.
    void OnOppLockBroken(const std::string& path) override;

    int64_t offset = 0;
    int64_t fileSize = 0;
    int64_t pieceSize;
    ErrorInfo error;
    std::shared_ptr<OppLock> oppLock;
    std::shared_ptr<SyncHandle> handle;
    Callback callback;
  };

  // path: the file's full path. Core thread.
  ReadFilePieceJob(const std::string& path, int64_t pieceSize, Callback callback,
                   SyncFilesController* controller);
  // The next piece's job: takes over finished's stream.
  explicit ReadFilePieceJob(ReadFilePieceJob& finished);
  ~ReadFilePieceJob() override;

  const char* GetName() const override { return "ReadFilePieceJob"; }
  std::string GetDescription() const override;
  bool UsesAsyncIO() const override { return async_; }
  int32_t PerformMain(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  int32_t PerformDisk(SyncFilesController& controller) override;
  int32_t ContinueAfterAsyncIO(SyncFilesController& controller) override;
  int32_t PerformWorker(SyncFilesController& controller) override;
  uint8_t GetDiskPriority() const override { return 1; }
  bool Complete(SyncFilesController& controller) override;
  using TridentJob::Complete;

  // The stream, for its owner's tests of a lock break; null once handed on.
  Context* GetContext() const { return context_.get(); }

 private:
  bool OpenFile(SyncFilesController& controller);
  int32_t CheckRead(SyncFilesController& controller);
  int64_t PieceLength() const;

  std::string path_;
  std::shared_ptr<DiskBuffer> piece_;
  ByteVector hash_;
  std::unique_ptr<Context> context_;
  IOResult io_;
  bool async_ = false;
};
