#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/util/PathVector.h"

class ByteVector;
class FSMeta;

// The outcome of a positioned transfer or a query: the handle's error and the
// bytes moved. The caller owns it; every operation that takes one also takes
// none (null).
struct IOResult {
  ErrorInfo error;
  uint32_t count = 0;
};

// The agent's object for one item of a storage: a file, a folder, a symbolic
// link or a named stream of a file. A handle carries the item's path, is made
// closed, opens with an open mode (OsFile's table: 0 and 3 read, 1 reads and
// writes creating, 2 replaces, 4 appends, 5 reads and writes an existing
// file, 6 creates a new one) and records its last failure, of which local
// handles set only the system error. Delete, create, copy and setting times
// work on the path and are used on closed handles.
//
// Threads: one thread at a time, unless the owner calls EnableLocking before
// sharing the handle; then every operation but the constant answers, IsOpen,
// the path, GetMTime and SetFileTimes runs under the handle's recursive lock.
// Held through std::shared_ptr.
class SyncHandle {
 public:
  // Entry types of CreateLocal and GetType.
  static constexpr int32_t kTypeFile = 1;
  static constexpr int32_t kTypeFolder = 2;
  static constexpr int32_t kTypeSymlink = 3;
  static constexpr int32_t kTypeEmptyFile = 4;
  static constexpr int32_t kTypeStream = 5;

  SyncHandle() = default;
  explicit SyncHandle(std::string path) : path_(std::move(path)) {}
  virtual ~SyncHandle() = default;
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;

  // A closed local handle of path: a FileHandle for types 1 and 4, a
  // FolderHandle for 2, a SymlinkHandle for 3 and a StreamHandle for 5 (the
  // path is the file's path, "/" and the stream's name). Another type is a
  // caller's bug (fatal).
  static std::shared_ptr<SyncHandle> CreateLocal(const std::string& path, int32_t entryType);

  // The operations in the order of the storage interface; the comment on each
  // gives what a class inherits when it does not override it.

  virtual bool IsAsync() const { return false; }
  // Replaces the path text (nothing happens when given the handle's own).
  virtual void SetPath(const std::string& path);
  virtual const std::string& GetPath() const { return path_; }
  virtual bool Seek(uint64_t offset) = 0;
  virtual bool SetSize(uint64_t size, ErrorInfo* err) = 0;
  // The text after the path's last "/", the whole path without one.
  virtual std::string GetName() const;
  // The modification time in seconds of the item at the path, from its file
  // information (the descriptor is not used); the information's error goes
  // into result.
  virtual int64_t GetMTime(IOResult* result);
  // 0.
  virtual uint64_t GetSize(IOResult* result);
  // Closes first, so the last error is cleared; a failed open leaves the
  // handle closed with the mode stored and the error recorded. attributes is
  // for storages that take them.
  virtual bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
                    uint32_t attributes = 0, bool executable = false) = 0;
  // A query no local storage answers: EINVAL recorded, false.
  virtual bool QueryUnsupported();
  // Descriptor and open mode to -1, the last error to no error.
  virtual void Close();
  virtual bool IsOpen() const = 0;
  // Whether parts of an upload wait to be sent (object storages).
  virtual bool HasPendingParts() const = 0;
  // The same for one part; answers HasMultipartUpload.
  virtual bool HasPendingPart(uint64_t part) const;
  virtual bool HasMultipartUpload() const { return false; }
  // Nothing to prepare: true.
  virtual bool InitMultipartUpload(uint64_t desiredSize, uint64_t partSize, bool continueExisting,
                                   IOResult* result);
  // Whether the file already exists on the storage as an upload this handle
  // resumed (parts of it are with the service); false for local files.
  virtual bool HasRemoteCopy() const { return false; }
  // Whether the attached upload holds part (counted from 0) in full, as the
  // service confirmed it; false without an upload.
  virtual bool HoldsUploadedPart(uint64_t /*part*/) const { return false; }
  // Nothing to abort: false.
  virtual bool AbortMultipartUpload(uint64_t uploadTag, ErrorInfo* err);
  // At the position, which moves; the count moved, 0 on a closed handle.
  virtual uint32_t Read(void* buffer, uint32_t length) = 0;
  // At offset, the position untouched; complete when they return.
  virtual uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) = 0;
  virtual uint32_t Write(const void* data, uint32_t length) = 0;
  virtual uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                              IOResult* result) = 0;
  // WriteAsync at offset 0; the context is for storages that take one.
  virtual uint32_t WriteAsyncWithContext(const void* data, uint32_t length, void* context,
                                         IOResult* result);
  // false.
  virtual bool Flush(ErrorInfo* err);
  // Copies the item of sourceType at sourcePath into this handle's item.
  virtual bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) = 0;
  // The form above; the context is for storages that take one.
  virtual bool CopyFrom(const std::string& sourcePath, int32_t sourceType, void* context,
                        uint32_t flags);
  virtual bool Delete(bool recursive, ErrorInfo* err) = 0;
  // false.
  virtual bool DeleteStreams();
  // Drops the unfinished upload the storage keeps for path (storages that
  // upload in parts); other storages answer false and leave err alone.
  virtual bool DiscardUpload(const std::string& /*path*/, ErrorInfo* /*err*/) { return false; }
  // Creates the item at the path; false.
  virtual bool CreateItem(bool executable, const std::string* linkTarget);
  // The form above; extra is for storages that take it.
  virtual bool CreateItem(bool executable, const void* extra, const std::string* linkTarget);
  // Waits for the handle's other users (takes and releases the lock); false.
  virtual bool WaitIdle();
  // Announces the final size of what is about to be written: true.
  virtual bool ReserveSize(uint64_t size, ErrorInfo* err);
  // Modification time to whole seconds, access time to now: through the
  // descriptor when open, else through the path (a final link followed).
  // Local storages keep no creation time, so creationTime changes nothing.
  virtual bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err);
  // The form above without a creation time (-1).
  virtual bool SetFileTimes(int64_t modificationTime, ErrorInfo* err);
  // ENOSYS recorded and into err; false.
  virtual bool SetAttributes(uint32_t attributes, ErrorInfo* err);
  // What a metadata write did: whether it was written, whether the stored
  // object's modification time changed and, when the storage says, to what.
  struct FSMetaWrite {
    bool written = false;
    bool timeChanged = false;
    std::optional<int64_t> newTime;
  };
  // Writes meta, with the file's size and modification time, to the stored
  // object (storages that keep per-object metadata). Here ENOSYS is
  // recorded and nothing written.
  virtual FSMetaWrite WriteFSMeta(const FSMeta& meta, int64_t size, int64_t modificationTime);
  // A copy of length bytes at offset of source, done by the storage itself:
  // ENOSYS recorded and into err; no result.
  virtual std::shared_ptr<IOResult> CopyRangeFrom(const std::shared_ptr<SyncHandle>& source,
                                                  uint64_t offset, uint64_t length, ErrorInfo* err);
  virtual int32_t GetType() const = 0;
  // Cancels the handle's outstanding asynchronous requests; the system's
  // answer (aio_cancel's). Handles without any: AIO_ALLDONE, nothing done.
  virtual int32_t CancelIO();

  // Gives the handle its recursive lock unless it has one. Not synchronised:
  // called before the handle is shared.
  void EnableLocking();
  // Open mode 1, 2, 4, 5 or 6.
  bool IsOpenForWriting() const;
  // As many bytes as bytes holds, read into it; an empty vector is a caller's
  // mistake (logged), read as zero bytes.
  uint32_t Read(ByteVector& bytes);

  const ErrorInfo& GetLastError() const { return lastError_; }
  int32_t GetOpenMode() const { return openMode_; }
  // The open descriptor, -1 when closed: what file information of an open
  // handle asks.
  int64_t GetDescriptor() const {
    auto guard = Lock();
    return descriptor_;
  }
  // Leaves this handle's transfers out of the calling thread's disk-rate
  // meter (the log writer's own files); set right after construction.
  void SetNotCounted(bool notCounted) { notCounted_ = notCounted; }
  bool IsNotCounted() const { return notCounted_; }

 protected:
  // Query flags of the file information handles ask for.
  static constexpr uint32_t kInfoFlags = 1;

  // Holds the handle's lock, when it has one, for the guard's scope.
  std::unique_lock<std::recursive_mutex> Lock() const;
  // The system error of a failure into the last error and into err.
  void RecordError(int error, ErrorInfo* err = nullptr);
  // Adds the bytes moved to the calling thread's disk-rate meter unless the
  // handle is not counted.
  void CountTransfer(uint64_t written, uint64_t read) const;
  // The whole content of source (a closed file or stream handle), which is
  // left open, into content; an empty source gives no bytes. False when it
  // cannot be examined or read whole, or holds more than a stream can (E2BIG
  // recorded here).
  bool ReadWholeItem(SyncHandle& source, std::vector<char>* content);

  std::string path_;
  // -1 when closed; a stream handle keeps 1 while open.
  int64_t descriptor_ = -1;
  // The mode of the last Open, also when it failed; -1 after a close.
  int32_t openMode_ = -1;
  ErrorInfo lastError_;
  bool unbuffered_ = false;

 private:
  std::unique_ptr<std::recursive_mutex> lock_;
  bool notCounted_ = false;
};

// A regular file reached through a descriptor. Reads and writes go through
// the descriptor's position (ReadAsync and WriteAsync at an offset); each
// transfer is a profiler sample and counts in the calling thread's disk-rate
// meter. A handle opened unbuffered ends a transfer after the first system
// call that moved bytes.
class FileHandle : public SyncHandle {
 public:
  explicit FileHandle(std::string path) : SyncHandle(std::move(path)) {}
  ~FileHandle() override;

  using SyncHandle::CopyFrom;
  using SyncHandle::CreateItem;
  using SyncHandle::Read;

  bool Seek(uint64_t offset) override;
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  // From the open descriptor, else from the path's status, never by opening
  // it (a FIFO must not block the caller). A failure goes into result only.
  uint64_t GetSize(IOResult* result) override;
  bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
            uint32_t attributes = 0, bool executable = false) override;
  void Close() override;
  bool IsOpen() const override { return descriptor_ != -1; }
  bool HasPendingParts() const override { return false; }
  uint32_t Read(void* buffer, uint32_t length) override;
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  // fsync.
  bool Flush(ErrorInfo* err) override;
  // Type 1: the file at sourcePath copied over this path (permission bits,
  // content, streams). Type 5: the stream at sourcePath becomes this file's
  // whole content (an empty stream an empty file). flags change nothing.
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  bool Delete(bool recursive, ErrorInfo* err) override;
  // Removes every named stream of the item; true also when it has none or
  // they cannot be listed.
  bool DeleteStreams() override;
  // An empty file replacing what is at the path; the handle must be closed.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool WaitIdle() override;
  // True when open; on a closed handle EBADF, false.
  bool ReserveSize(uint64_t size, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeFile; }

 private:
  enum class Direction { kRead, kWrite };
  // One transfer at offset (the descriptor's position for -1).
  uint32_t Transfer(Direction direction, void* buffer, uint32_t length, int64_t offset);
  uint32_t TransferAt(Direction direction, void* buffer, uint32_t length, uint64_t offset,
                      IOResult* result);
};

// A folder: no content, created with mkdir and deleted with rmdir or, when
// recursive, with its whole tree (links never followed).
class FolderHandle : public FileHandle {
 public:
  explicit FolderHandle(std::string path) : FileHandle(std::move(path)) {}

  using SyncHandle::CopyFrom;
  using SyncHandle::CreateItem;
  using SyncHandle::Read;

  bool Seek(uint64_t) override { return false; }
  bool SetSize(uint64_t, ErrorInfo*) override { return false; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t ReadAsync(void*, uint32_t, uint64_t, IOResult* result) override;
  uint32_t Write(const void*, uint32_t) override { return 0; }
  uint32_t WriteAsync(const void*, uint32_t, uint64_t, IOResult* result) override;
  bool CopyFrom(const std::string&, int32_t, uint32_t) override { return false; }
  bool Delete(bool recursive, ErrorInfo* err) override;
  // True when a folder is there afterwards; a file at the path is ENOTDIR.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  int32_t GetType() const override { return kTypeFolder; }
};

// A symbolic link itself: never written, its times set on the link.
class SymlinkHandle : public FileHandle {
 public:
  explicit SymlinkHandle(std::string path) : FileHandle(std::move(path)) {}

  using SyncHandle::CopyFrom;
  using SyncHandle::CreateItem;
  using SyncHandle::Read;
  using SyncHandle::SetFileTimes;

  bool Seek(uint64_t) override { return false; }
  bool SetSize(uint64_t, ErrorInfo*) override { return false; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t ReadAsync(void*, uint32_t, uint64_t, IOResult* result) override;
  // A link's content is its target: writing one is a caller's bug (fatal).
  uint32_t Write(const void*, uint32_t) override;
  uint32_t WriteAsync(const void*, uint32_t, uint64_t, IOResult* result) override;
  bool CopyFrom(const std::string&, int32_t, uint32_t) override { return false; }
  // Replaces what is at the path by a link to *linkTarget.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeSymlink; }
};

// A named stream of a file: the user extended attribute "user." + its name of
// the file, a final link not followed. The whole value is read at open into
// a buffer that reads and writes work on, and written back as one value by
// Flush, Close and the destructor; two handles of one stream do not see each
// other's unwritten content (the last write wins). The path is the file's
// path, "/" and the stream's name. While open the descriptor field holds the
// marker 1, no descriptor.
class StreamHandle : public SyncHandle {
 public:
  // The stream's name is path's last component, the file's path the text
  // before it ("" for a path of one component).
  explicit StreamHandle(const PathVector& path);
  ~StreamHandle() override;

  using SyncHandle::CopyFrom;
  using SyncHandle::CreateItem;
  using SyncHandle::Read;
  using SyncHandle::SetFileTimes;

  // Open: the position, unchecked; closed: false.
  bool Seek(uint64_t offset) override;
  // Open for writing: the value cut or zero-extended to size.
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  std::string GetName() const override { return streamName_; }
  // Open: the buffer's size; closed: the attribute's size, a failure into
  // result.
  uint64_t GetSize(IOResult* result) override;
  // Reads the value. Modes 1, 2 and 4 start a missing stream empty (2 also
  // removes an existing one at once), the others fail with ENODATA; 4 puts
  // the position at the end. A name the system cannot take (empty, "/" or
  // NUL in it, EINVAL; too long, ENAMETOOLONG) fails.
  bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
            uint32_t attributes = 0, bool executable = false) override;
  // Writes a changed value first; a failure of that write stays in the last
  // error after the close.
  void Close() override;
  bool IsOpen() const override;
  bool HasPendingParts() const override { return false; }
  uint32_t Read(void* buffer, uint32_t length) override;
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  // Writes the value when it changed; a failed write leaves it marked
  // changed.
  bool Flush(ErrorInfo* err) override;
  // The whole content of the file (type 1) or stream (type 5) at sourcePath
  // becomes this stream's value; an empty source gives an empty value.
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  // Removes the attribute; recursive changes nothing.
  bool Delete(bool recursive, ErrorInfo* err) override;
  // A stream has no times of its own: nothing changes, true.
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeStream; }

  const std::string& GetStreamName() const { return streamName_; }
  const std::string& GetFilePath() const { return filePath_; }

 private:
  // 0, or the error number the name gets from the system's rules.
  int CheckName() const;
  // Writes length bytes of data at offset into the buffer, growing it;
  // false when the value would outgrow what an attribute holds.
  bool Put(const void* data, uint32_t length, uint64_t offset);
  // length bytes at offset from the buffer, as many as it holds there.
  uint32_t Take(void* buffer, uint32_t length, uint64_t offset) const;
  // The attribute write of Flush, without the open check.
  bool WriteValue(ErrorInfo* err);

  std::vector<char> buffer_;
  bool dirty_ = false;
  uint64_t position_ = 0;
  std::string streamName_;
  std::string filePath_;
};
