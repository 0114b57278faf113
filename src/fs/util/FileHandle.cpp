/*
 * Carries out the operations of file, folder and symlink handles on local paths, mostly through
 * OsFile. Methods that use the descriptor or change the item hold Lock() while they work, and
 * since Open calls Close, and CopyFrom calls Open and Write, the lock must allow the same thread
 * to take it again. File reads and writes, sequential or at an offset, meet in Transfer, which
 * does the input and output, the profiling and the counting. Some operations work on the open
 * descriptor (Seek, SetSize, Flush), others on the path (Delete, folders, links). Failures are
 * kept as system error numbers in lastError_ or passed to RecordError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Profiler.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"
#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/linux/FileTimes.h"
#include "util/linux/FolderRoots.h"

namespace {

// Profiler sample kinds of file transfers.
constexpr int32_t kSampleRead = 6;
constexpr int32_t kSampleWrite = 7;

// Callers may pass no result, so null is accepted here and each caller is spared the test.
void ClearResult(IOResult* result) {
  if (result == nullptr) return;
  result->count = 0;
  result->error.system_error = 0;
}

// Takes direct I/O off the descriptor; false when it was not on or cannot be
// taken off.
bool DropDirectIO(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || (flags & O_DIRECT) == 0) return false;
  // Writes back the flags just read with one bit removed; passing 0 instead would also clear
  // others, such as O_APPEND.
  return fcntl(descriptor, F_SETFL, flags & ~O_DIRECT) == 0;
}

}  // namespace

// The qualified name states what a destructor does anyway: the parts of a derived class are
// already gone, so its override could not run.
FileHandle::~FileHandle() {
  FileHandle::Close();
}

// Success stores 0 and so clears an earlier error, while a closed handle returns false and leaves
// lastError_ alone. An offset above INT64_MAX is refused before the cast, which would make it
// negative.
bool FileHandle::Seek(uint64_t offset) {
  auto guard = Lock();
  if (descriptor_ == -1) return false;
  lastError_.system_error = offset > INT64_MAX ? EINVAL
                                               : OsFile::SeekTo(static_cast<int>(descriptor_),
                                                                static_cast<int64_t>(offset));
  return !lastError_.IsError();
}

bool FileHandle::SetSize(uint64_t size, ErrorInfo* err) {
  auto guard = Lock();
  if (descriptor_ == -1) {
    RecordError(EBADF, err);
    return false;
  }
  const int error = size > INT64_MAX ? EINVAL
                                     : OsFile::Truncate(static_cast<int>(descriptor_),
                                                        static_cast<int64_t>(size));
  if (error == 0) return true;
  RecordError(error, err);
  return false;
}

// An open file is measured by its descriptor, which stays right when the path has been renamed or
// replaced; a closed one is looked up by path, after the lock is released. A failure returns 0, as
// an empty file does, and result's error is written only then.
uint64_t FileHandle::GetSize(IOResult* result) {
  if (result != nullptr) result->count = 0;
  {
    auto guard = Lock();
    if (descriptor_ != -1) {
      int64_t size = 0;
      if (OsFile::GetFileSizeByHandle(static_cast<int>(descriptor_), &size))
        return static_cast<uint64_t>(size);
      if (result != nullptr) result->error.system_error = errno;
      return 0;
    }
  }
  struct stat status;
  if (OsFile::Stat(path_.c_str(), &status, true) == 0) return static_cast<uint64_t>(status.st_size);
  if (result != nullptr) result->error.system_error = errno;
  return 0;
}

bool FileHandle::Open(int32_t openMode, bool unbuffered, int32_t extraOpenFlags, uint32_t,
                      bool executable) {
  auto guard = Lock();
  // Closes what an earlier Open left, since the descriptor is overwritten below and would
  // otherwise leak.
  Close();
  openMode_ = openMode;
  unbuffered_ = unbuffered;
  // Unbuffered reading bypasses the page cache; writes keep it, their
  // buffers are not aligned for direct I/O.
  const int direct = unbuffered && (openMode == 0 || openMode == 3) ? O_DIRECT : 0;
  descriptor_ = OsFile::Open(path_.c_str(), openMode, 0, extraOpenFlags | direct, 0, executable);
  // Only EINVAL with direct I/O asked for leads to a second try; other errors, such as a missing
  // file, would come back the same. unbuffered_ stays as the caller asked, also after the
  // fallback.
  if (descriptor_ == -1 && direct != 0 && errno == EINVAL) {
    // A file system without direct I/O: the file is read through the cache.
    descriptor_ = OsFile::Open(path_.c_str(), openMode, 0, extraOpenFlags, 0, executable);
  }
  if (descriptor_ == -1) lastError_.system_error = errno;
  return !lastError_.IsError();
}

void FileHandle::Close() {
  auto guard = Lock();
  // OsFile::Close gets the address of a local copy, so descriptor_ itself is untouched until
  // SyncHandle::Close runs.
  int descriptor = static_cast<int>(descriptor_);
  OsFile::Close(&descriptor);
  SyncHandle::Close();
}

// The caller holds the lock and has checked that the descriptor is open. Read and Write pass
// offset -1 for a transfer without a given offset; TransferAt passes 0 or more. The count can be
// above 0 even when the transfer fails, and it is returned and counted all the same.
uint32_t FileHandle::Transfer(Direction direction, void* buffer, uint32_t length, int64_t offset) {
  const bool write = direction == Direction::kWrite;
  // An empty write ends before the sample begins, so it is neither profiled nor counted.
  if (write && length == 0) return 0;
  const Profiler::Sample sample = Profiler::BeginSample(write ? kSampleWrite : kSampleRead);
  const int descriptor = static_cast<int>(descriptor_);
  size_t count = 0;
  bool done = write ? OsFile::WriteFile(descriptor, buffer, length, &count, offset, unbuffered_)
                    : OsFile::ReadFile(descriptor, buffer, length, &count, offset, unbuffered_);
  // The second try needs a count of 0, so that no bytes are read twice. DropDirectIO stands last
  // because it changes the descriptor, and it runs only when the other tests have passed.
  if (!done && !write && errno == EINVAL && count == 0 && DropDirectIO(descriptor)) {
    // Some file systems open for direct I/O and then refuse its reads.
    done = OsFile::ReadFile(descriptor, buffer, length, &count, offset, unbuffered_);
  }
  // errno is saved before the profiler and counter calls, which may change it.
  if (!done) lastError_.system_error = errno;
  Profiler::EndSample(sample, count);
  CountTransfer(write ? count : 0, write ? 0 : count);
  return static_cast<uint32_t>(count);
}

uint32_t FileHandle::TransferAt(Direction direction, void* buffer, uint32_t length, uint64_t offset,
                                IOResult* result) {
  ClearResult(result);
  auto guard = Lock();
  if (descriptor_ == -1) return 0;
  uint32_t count = 0;
  // Without this test an offset of UINT64_MAX would be cast to -1, the value that Read and Write
  // pass for no offset.
  if (offset > INT64_MAX) {
    // pread and pwrite take a signed offset; this one names no byte of a file.
    lastError_.system_error = EINVAL;
  } else {
    count = Transfer(direction, buffer, length, static_cast<int64_t>(offset));
  }
  if (result != nullptr) {
    result->count = count;
    result->error = lastError_;
  }
  return count;
}

uint32_t FileHandle::Read(void* buffer, uint32_t length) {
  auto guard = Lock();
  if (descriptor_ == -1) return 0;
  return Transfer(Direction::kRead, buffer, length, -1);
}

// Despite the name, the transfer is over and result is filled when this returns.
uint32_t FileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) {
  return TransferAt(Direction::kRead, buffer, length, offset, result);
}

uint32_t FileHandle::Write(const void* data, uint32_t length) {
  auto guard = Lock();
  if (descriptor_ == -1) return 0;
  // Transfer takes one non-const buffer for both directions; the constness is cast away only to
  // fit that parameter, and the write branch hands the buffer to WriteFile.
  return Transfer(Direction::kWrite, const_cast<void*>(data), length, -1);
}

uint32_t FileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                IOResult* result) {
  return TransferAt(Direction::kWrite, const_cast<void*>(data), length, offset, result);
}

bool FileHandle::Flush(ErrorInfo* err) {
  auto guard = Lock();
  if (descriptor_ == -1) {
    RecordError(EBADF, err);
    return false;
  }
  // Waits until the kernel has sent the file's data and metadata to the device; a successful write
  // alone may still sit in the page cache.
  if (fsync(static_cast<int>(descriptor_)) == 0) return true;
  RecordError(errno, err);
  return false;
}

// A file source is copied from path to path without this handle's descriptor. A stream source is
// read whole into memory, then written through this handle, flushed and closed, so its size costs
// as much memory. Other source types report a failed assertion.
bool FileHandle::CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t) {
  auto guard = Lock();
  if (sourceType == kTypeFile) {
    const bool copied = OsFile::CopyFile(sourcePath.c_str(), path_.c_str());
    if (!copied && descriptor_ == -1) lastError_.system_error = errno;
    return copied;
  }
  if (sourceType != kTypeStream) {
    ASSERT_FAILED();
    return false;
  }
  // The handle is expected closed here, because Open drops a descriptor that is already open and
  // the Close at the end leaves the caller without one.
  if (descriptor_ != -1) ASSERT_FAILED();
  if (!Open(2)) return false;
  const std::shared_ptr<SyncHandle> stream = CreateLocal(sourcePath, kTypeStream);
  std::vector<char> content;
  bool copied = ReadWholeItem(*stream, &content);
  if (copied && !content.empty()) {
    const uint32_t length = static_cast<uint32_t>(content.size());
    // A short write counts as a failure: 100 bytes of content with 60 written gives false.
    copied = Write(content.data(), length) == length;
  }
  // Flushes only a complete copy, and its failure fails the copy too. Close follows in either
  // case, so the descriptor does not outlive the call.
  copied = copied && Flush(nullptr);
  Close();
  return copied;
}

// Works on the path and does not close the handle's own descriptor.
bool FileHandle::Delete(bool, ErrorInfo* err) {
  auto guard = Lock();
  if (OsFile::DeleteFile(path_.c_str())) return true;
  RecordError(errno, err);
  return false;
}

bool FileHandle::DeleteStreams() {
  auto guard = Lock();
  SyncFileInfo info = SyncFileInfo::CreateLocal(path_, kInfoFlags);
  // A false answer from ListStreams counts as nothing to delete.
  if (!info.ListStreams()) return true;
  bool deleted = true;
  for (const FileInfoImplBase::Stream& stream : info.GetStreams()) {
    // The name is one component as listed: a "/" in it must not split it into
    // a path that names another file's stream.
    PathVector streamPath = PathVector::FromString(path_, '/');
    streamPath.Append(stream.name);
    // Delete stands before the && so that it runs for each stream even after a failure: if the
    // first of two fails, the second is still tried and the result is false.
    deleted = StreamHandle(streamPath).Delete(false, nullptr) && deleted;
  }
  return deleted;
}

// Opening in mode 2 is what makes the file; the descriptor is closed again at once, so the caller
// must open the handle before writing. An open handle here is a fatal error.
bool FileHandle::CreateItem(bool executable, const std::string*) {
  auto guard = Lock();
  if (descriptor_ != -1) ASSERT_FATAL();
  const bool created = Open(2, false, 0, 0, executable);
  if (created) Close();
  return created;
}

// Taking the lock waits for a call in progress on another thread; the answer is false in any
// state.
bool FileHandle::WaitIdle() {
  auto guard = Lock();
  return false;
}

// Reserves nothing and ignores the size: true only says that the handle is open, so a later write
// can still find the disk full.
bool FileHandle::ReserveSize(uint64_t, ErrorInfo* err) {
  auto guard = Lock();
  if (descriptor_ != -1) return true;
  RecordError(EBADF, err);
  return false;
}

// A folder has no bytes to give: the caller sees a count of 0 and no error, as at the end of a
// file.
uint32_t FolderHandle::ReadAsync(void*, uint32_t, uint64_t, IOResult* result) {
  ClearResult(result);
  return 0;
}

uint32_t FolderHandle::WriteAsync(const void*, uint32_t, uint64_t, IOResult* result) {
  ClearResult(result);
  return 0;
}

bool FolderHandle::Delete(bool recursive, ErrorInfo* err) {
  auto guard = Lock();
  const bool deleted =
      recursive ? OsFile::DeleteTree(path_.c_str()) : OsFile::RemoveDirectory(path_.c_str());
  if (deleted) return true;
  RecordError(errno, err);
  return false;
}

bool FolderHandle::CreateItem(bool, const std::string*) {
  auto guard = Lock();
  if (OsFile::MakeDirectory(path_.c_str(), 0777, false) == 0) return true;
  // Saved at once, because GetEntryKind below may change errno.
  int error = errno;
  if (error == EEXIST) {
    // Only a folder that is there counts as made: a file (or a link) at the
    // path would leave the caller without one.
    if (OsFile::GetEntryKind(path_.c_str()) == OsFile::EntryKind::kDirectory) return true;
    // With a regular file at the path, EEXIST becomes ENOTDIR, so the caller can tell it from a
    // folder that was already there, which is a success.
    error = ENOTDIR;
  }
  if (descriptor_ == -1) lastError_.system_error = error;
  return false;
}

uint32_t SymlinkHandle::ReadAsync(void*, uint32_t, uint64_t, IOResult* result) {
  ClearResult(result);
  return 0;
}

// A link's target is set when CreateItem makes it, so writing content is a programming error;
// WriteAsync below gives 0 bytes instead.
uint32_t SymlinkHandle::Write(const void*, uint32_t) {
  ASSERT_FATAL();
}

uint32_t SymlinkHandle::WriteAsync(const void*, uint32_t, uint64_t, IOResult* result) {
  ClearResult(result);
  return 0;
}

bool SymlinkHandle::CreateItem(bool, const std::string* linkTarget) {
  auto guard = Lock();
  // A symlink cannot be made over an existing name, so the old entry goes first. The result is
  // ignored: often there is nothing to remove, and an entry that stays makes MakeSymlink fail. The
  // old entry is not put back when making the link fails.
  OsFile::Unlink(path_.c_str());
  int error = EINVAL;
  if (linkTarget != nullptr) {
    if (FolderRoots::MakeSymlink(linkTarget->c_str(), path_.c_str()) == 0) return true;
    error = errno;
  }
  if (descriptor_ == -1) lastError_.system_error = error;
  return false;
}

// Only the modification time is set; the second time is ignored.
bool SymlinkHandle::SetFileTimes(int64_t modificationTime, int64_t, ErrorInfo* err) {
  // The link itself: following it would change a file the link may point at
  // anywhere, outside the folder too.
  if (FileTimes::SetTimes(path_.c_str(), modificationTime, false)) return true;
  RecordError(errno, err);
  return false;
}
