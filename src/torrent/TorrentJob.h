#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

#include "core/ErrorInfo.h"
#include "fs/Worker.h"
#include "fs/util/Handle.h"
#include "util/ByteVector.h"

class BaseHash;
class FSBridgeImplBase;
class DiskBuffer;
class BaseTorrentFile;
class TorrentFile;

// The base of every disk job of a torrent: the torrent, the file offset and
// the job's error; one storage reference of the torrent from construction to
// destruction. Jobs of torrents run before other jobs of a disk thread's
// batch, those of one torrent in ascending offset. Made, completed and
// destroyed on the core thread; run on a disk or worker thread, which reads
// the torrent's removed flag only.
class TorrentJob : public Worker::Job {
 public:
  // Nested: the files controller has an AnonJob of its own.
  class AnonJob;

  // Activities the jobs report.
  static constexpr int32_t kActivityHashing = 6;
  static constexpr int32_t kActivityRead = 7;
  static constexpr int32_t kActivityWrite = 8;
  static constexpr int32_t kActivityTorrent = 15;

  TorrentJob(BaseTorrentFile* torrent, uint64_t offset, int32_t activity);
  ~TorrentJob() override;

  const std::type_info& GetOrderType() const override { return typeid(TorrentJob); }
  bool ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const override;
  int64_t GetSortOffset() const { return static_cast<int64_t>(offset_); }
  const ErrorInfo& GetError() const { return error_; }
  uint64_t GetOffset() const { return offset_; }

 protected:
  bool TorrentRemoved() const;
  // Rounds to whole 4096-byte pages.
  static uint64_t PageRounded(uint64_t length) { return (length + 4095) & ~uint64_t{4095}; }
  // The whole-file jobs' step once the file hash is known: where the folder
  // keeps per-object metadata, the torrent's entry is a file and its hash is
  // not hash, hash is written there with the file's size, through handle or
  // (null) a handle of the job's own on path. True when the write was due, made or not; a
  // refusal because the file changed or went away becomes the job's error,
  // any other is only logged. origin ends the "after seeding" lines.
  // The folder's storage bridge; the local one for a torrent without a
  // folder.
  std::shared_ptr<FSBridgeImplBase> GetBridge() const;
  bool WriteFSMetaIfDue(const ByteVector& hash, uint64_t fileSize, const std::string& path,
                        std::shared_ptr<SyncHandle> handle, const char* origin);

  BaseTorrentFile* const torrent_;
  const uint64_t offset_;
  ErrorInfo error_;
};

// Reads data's byte count at offset from one of the torrent's files into
// data; a short read fails.
class ReadJob : public TorrentJob {
 public:
  using Done = std::function<void(const ErrorInfo&, const std::shared_ptr<DiskBuffer>&)>;

  ReadJob(TorrentFile* torrent, Done done, uint64_t offset, std::shared_ptr<DiskBuffer> data,
          int32_t file);
  bool Execute() override;
  bool OnAsyncDone() override;
  bool Complete() override;
  bool UsesAsyncIO() const override;
  int32_t GetWorkKind() const override { return 4; }

 private:
  std::shared_ptr<DiskBuffer> data_;
  IOResult io_result_;
  const int32_t file_;
  Done done_;
};

// The shared part of the jobs that write the download file: the worker the
// torrent's writes stick to and the outcome of the write.
class TorrentWriteJob : public TorrentJob {
 public:
  TorrentWriteJob(TorrentFile* torrent, uint64_t offset, std::shared_ptr<DiskBuffer> data);
  int64_t GetWorkerHint() const override { return worker_hint_; }
  bool UsesAsyncIO() const override;
  int32_t GetWorkKind() const override { return 8; }
  bool Execute() override;
  bool OnAsyncDone() override;

 protected:
  // The log lines of a failed open, write and cut-back, and the piece the
  // message names.
  virtual void LogOpenFailure(const std::string& path) const = 0;
  virtual void LogWriteFailure(const std::string& path) const = 0;
  virtual void LogTruncateFailure(const std::string& path) const = 0;

  std::shared_ptr<DiskBuffer> data_;
  IOResult io_result_;

 private:
  // Writes the rest of a short write once; true when all length bytes are
  // there.
  bool WriteRest(SyncHandle& handle, uint64_t length);

  const int64_t worker_hint_;
  std::shared_ptr<SyncHandle> handle_;
  uint64_t length_ = 0;
};

// Writes a received chunk (or a finished range).
class WriteChunkJob : public TorrentWriteJob {
 public:
  using Done = std::function<void(const ErrorInfo&)>;
  WriteChunkJob(TorrentFile* torrent, Done done, uint64_t offset, std::shared_ptr<DiskBuffer> data);
  bool Complete() override;

 protected:
  void LogOpenFailure(const std::string& path) const override;
  void LogWriteFailure(const std::string& path) const override;
  void LogTruncateFailure(const std::string& path) const override;

 private:
  Done done_;
};

// A chunk write whose completion also gets a hash computed beforehand.
class WriteHashedChunkJob : public WriteChunkJob {
 public:
  using HashedDone = std::function<void(const ErrorInfo&, const ByteVector&)>;
  WriteHashedChunkJob(TorrentFile* torrent, HashedDone done, uint64_t offset,
                      std::shared_ptr<DiskBuffer> data, ByteVector hash);
  bool Complete() override;

 private:
  HashedDone hashed_done_;
  ByteVector hash_;
};

// Writes a piece copied from a local file.
class WritePieceJob : public TorrentWriteJob {
 public:
  using Done = std::function<void(const ErrorInfo&)>;
  WritePieceJob(TorrentFile* torrent, uint64_t offset, std::shared_ptr<DiskBuffer> data, Done done);
  bool Complete() override;

 protected:
  void LogOpenFailure(const std::string& path) const override;
  void LogWriteFailure(const std::string& path) const override;
  void LogTruncateFailure(const std::string& path) const override;

 private:
  uint32_t PieceIndex() const;
  Done done_;
};

// Hashes data with a digest the caller chose; runs on the worker pool.
class HashJob : public TorrentJob {
 public:
  using Done =
      std::function<void(ByteVector, const ErrorInfo&, const std::shared_ptr<DiskBuffer>&)>;
  HashJob(TorrentFile* torrent, std::unique_ptr<BaseHash> hasher, uint64_t offset, uint64_t size,
          std::shared_ptr<DiskBuffer> data, Done done);
  ~HashJob() override;
  bool Execute() override;
  bool Complete() override;
  int32_t GetWorkKind() const override { return 2; }

 private:
  std::unique_ptr<BaseHash> hasher_;
  std::shared_ptr<DiskBuffer> data_;
  ByteVector digest_;
  Done done_;
};

// A work function on a disk thread and a finish function on the core thread.
class TorrentJob::AnonJob : public TorrentJob {
 public:
  AnonJob(BaseTorrentFile* torrent, std::function<void()> work, std::function<void()> finish);
  bool Execute() override;
  bool Complete() override;

 private:
  std::function<void()> work_;
  std::function<void()> finish_;
};
