/*
 * Gives storage items the behaviour they fall back on when their class overrides nothing, and
 * picks the class for a local path. Several defaults just return a constant or record ENOSYS,
 * while some overloads forward to a sibling through virtual dispatch, so overriding the sibling
 * serves both forms. Recorded failures end up in lastError_, which the base Close clears, so an
 * error has to be read before closing. Lock protects the shared fields only once EnableLocking has
 * run, before the handle reaches a second thread.
 */
#include "fs/util/Handle.h"

#include <aio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/DiskThreadStats.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/ByteVector.h"
#include "util/linux/FileTimes.h"
#include "util/posix/ExtendedAttributes.h"

std::shared_ptr<SyncHandle> SyncHandle::CreateLocal(const std::string& path, int32_t entryType) {
  switch (entryType) {
    case kTypeFile:
    case kTypeEmptyFile:
      return std::make_shared<FileHandle>(path);
    case kTypeFolder:
      return std::make_shared<FolderHandle>(path);
    case kTypeSymlink:
      return std::make_shared<SymlinkHandle>(path);
    case kTypeStream:
      // For "docs/a.txt/note" the handle works on the stream "note" of the file "docs/a.txt".
      return std::make_shared<StreamHandle>(PathVector::FromString(path, '/'));
    default:
      ASSERT_FATAL();
  }
}

void SyncHandle::SetPath(const std::string& path) {
  if (&path == &path_) return;
  path_ = path;
}

std::string SyncHandle::GetName() const {
  // A path ending in "/" gives an empty name.
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

int64_t SyncHandle::GetMTime(IOResult* result) {
  const SyncFileInfo info = SyncFileInfo::CreateLocal(path_, kInfoFlags);
  // The error is stored on success too, so a reused result keeps nothing from an earlier call.
  if (result != nullptr) {
    result->count = 0;
    result->error = info.GetError();
  }
  return info.GetMTime();
}

uint64_t SyncHandle::GetSize(IOResult*) {
  return 0;
}

int32_t SyncHandle::CancelIO() {
  return AIO_ALLDONE;
}

bool SyncHandle::QueryUnsupported() {
  auto guard = Lock();
  lastError_.system_error = EINVAL;
  return false;
}

// Forgets the descriptor without closing it: a class that owns one must release it before calling
// this, or it leaks.
void SyncHandle::Close() {
  auto guard = Lock();
  descriptor_ = -1;
  openMode_ = -1;
  lastError_ = ErrorInfo();
}

bool SyncHandle::HasPendingPart(uint64_t) const {
  return HasMultipartUpload();
}

bool SyncHandle::InitMultipartUpload(uint64_t, uint64_t, bool, IOResult*) {
  return true;
}

bool SyncHandle::AbortMultipartUpload(uint64_t, ErrorInfo*) {
  return false;
}

uint32_t SyncHandle::WriteAsyncWithContext(const void* data, uint32_t length, void*,
                                           IOResult* result) {
  return WriteAsync(data, length, 0, result);
}

bool SyncHandle::Flush(ErrorInfo*) {
  return false;
}

bool SyncHandle::CopyFrom(const std::string& sourcePath, int32_t sourceType, void*,
                          uint32_t flags) {
  return CopyFrom(sourcePath, sourceType, flags);
}

bool SyncHandle::DeleteStreams() {
  return false;
}

bool SyncHandle::CreateItem(bool, const std::string*) {
  return false;
}

bool SyncHandle::CreateItem(bool executable, const void*, const std::string* linkTarget) {
  return CreateItem(executable, linkTarget);
}

bool SyncHandle::WaitIdle() {
  return false;
}

bool SyncHandle::ReserveSize(uint64_t, ErrorInfo*) {
  return true;
}

bool SyncHandle::SetFileTimes(int64_t modificationTime, int64_t, ErrorInfo* err) {
  // The descriptor is read without the lock, as IsOpen is.
  const bool done = IsOpen()
                        ? OsFile::SetFileMTime(static_cast<int>(descriptor_), 0, modificationTime)
                        : FileTimes::SetTimes(path_.c_str(), modificationTime, true);
  if (done) return true;
  // errno is read before another call can change it.
  RecordError(errno, err);
  return false;
}

bool SyncHandle::SetFileTimes(int64_t modificationTime, ErrorInfo* err) {
  return SetFileTimes(modificationTime, -1, err);
}

bool SyncHandle::SetAttributes(uint32_t, ErrorInfo* err) {
  auto guard = Lock();
  RecordError(ENOSYS, err);
  return false;
}

SyncHandle::FSMetaWrite SyncHandle::WriteFSMeta(const FSMeta& /*meta*/, int64_t /*size*/,
                                                int64_t /*modificationTime*/) {
  auto guard = Lock();
  RecordError(ENOSYS, nullptr);
  return {};
}

std::shared_ptr<IOResult> SyncHandle::CopyRangeFrom(const std::shared_ptr<SyncHandle>&, uint64_t,
                                                    uint64_t, ErrorInfo* err) {
  auto guard = Lock();
  RecordError(ENOSYS, err);
  return nullptr;
}

void SyncHandle::EnableLocking() {
  // A second call keeps the mutex, since replacing it would destroy one that a guard may still
  // hold.
  if (!lock_) lock_ = std::make_unique<std::recursive_mutex>();
}

// A failed open keeps its mode, so true does not prove that the handle is open.
bool SyncHandle::IsOpenForWriting() const {
  switch (openMode_) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      return true;
    default:
      return false;
  }
}

uint32_t SyncHandle::Read(ByteVector& bytes) {
  if (bytes.empty()) ASSERT_FAILED();
  return Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::unique_lock<std::recursive_mutex> SyncHandle::Lock() const {
  // The empty guard owns no mutex and unlocks nothing at the end of its scope.
  if (!lock_) return {};
  return std::unique_lock<std::recursive_mutex>(*lock_);
}

void SyncHandle::RecordError(int error, ErrorInfo* err) {
  lastError_.system_error = error;
  if (err != nullptr) err->system_error = error;
}

void SyncHandle::CountTransfer(uint64_t written, uint64_t read) const {
  if (!notCounted_) GetThreadDiskStats()->rate.Add(written, read);
}

bool SyncHandle::ReadWholeItem(SyncHandle& source, std::vector<char>* content) {
  content->clear();
  IOResult probe;
  const uint64_t size = source.GetSize(&probe);
  // A size of 0 alone cannot tell an empty source from a failed query, so the error is checked
  // first.
  if (probe.error.IsError()) return false;
  if (size == 0) return true;
  // The limit is applied before the size decides an allocation and is narrowed to 32 bits.
  if (size > kMaxExtendedAttributeValue) {
    RecordError(E2BIG);
    return false;
  }
  if (!source.Open(0)) return false;
  content->resize(size);
  const uint32_t length = static_cast<uint32_t>(size);
  // A short read returns false but leaves content at full size: with 7 of 10 bytes read it still
  // holds 10, so callers must ignore it on failure.
  return source.Read(content->data(), length) == length;
}
