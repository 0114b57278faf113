/*
 * Presents one extended attribute of a file as a stream that can be read, written and positioned.
 * Open loads the whole value into buffer_; reads and writes then work on that memory, and a change
 * only sets dirty_. Flush or Close stores the whole value with one call, so other readers of the
 * attribute don't see a change before that. The methods share buffer, position and last error
 * under Lock(), and some call each other while holding it, so the lock must let the same thread in
 * again.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Profiler.h"
#include "fs/util/Handle.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/posix/ExtendedAttributes.h"

namespace {

// Profiler sample kinds of positioned stream transfers.
constexpr int32_t kStreamSampleRead = 6;
constexpr int32_t kStreamSampleWrite = 7;

// The descriptor field of an open stream handle: a marker, no descriptor.
constexpr int64_t kOpenMarker = 1;

}  // namespace

// The last path element is the attribute name, those before it the file. An empty path leaves both
// texts empty, which CheckName refuses later with EINVAL.
StreamHandle::StreamHandle(const PathVector& path) : SyncHandle(path.GetText()) {
  if (path.IsEmpty()) return;
  streamName_ = std::string(path[path.Size() - 1]);
  if (path.Size() > 1) filePath_ = path.Join(path.Size() - 1);
}

StreamHandle::~StreamHandle() {
  // A handle destroyed while open still stores its changes here, but nobody can ask for the error
  // any more. Call Flush or Close first where the result matters.
  StreamHandle::Close();
}

int StreamHandle::CheckName() const {
  // The name is passed on as a C string, so an embedded NUL would cut it short and address a
  // different attribute.
  if (streamName_.empty() || streamName_.find('/') != std::string::npos ||
      streamName_.find('\0') != std::string::npos) {
    return EINVAL;
  }
  return streamName_.size() > kMaxExtendedAttributeName ? ENAMETOOLONG : 0;
}

bool StreamHandle::Seek(uint64_t offset) {
  auto guard = Lock();
  if (descriptor_ == -1) return false;
  // A position past the end is accepted: a read there gives 0 bytes, and a write fills the gap.
  position_ = offset;
  return true;
}

bool StreamHandle::SetSize(uint64_t size, ErrorInfo* err) {
  auto guard = Lock();
  if (descriptor_ == -1 || !IsOpenForWriting()) {
    RecordError(EBADF, err);
    ASSERT_FAILED();
    return false;
  }
  if (size > kMaxExtendedAttributeValue) {
    RecordError(E2BIG, err);
    return false;
  }
  // Growth is filled with zero bytes. Shrinking does not move position_, which may then lie past
  // the end.
  if (size != buffer_.size()) {
    buffer_.resize(size);
    dirty_ = true;
  }
  return true;
}

uint64_t StreamHandle::GetSize(IOResult* result) {
  if (result != nullptr) result->count = 0;
  auto guard = Lock();
  // An open handle answers from memory, including changes not stored yet; a closed one asks the
  // system for the length alone.
  if (descriptor_ != -1) return buffer_.size();
  int error = CheckName();
  ssize_t size = -1;
  if (error == 0) {
    size = GetExtendedAttribute(filePath_.c_str(), streamName_.c_str(), nullptr, 0);
    if (size < 0) error = errno;
  }
  if (size >= 0) return static_cast<uint64_t>(size);
  // The return value is 0 for a missing attribute and for an empty one; only result tells them
  // apart.
  if (result != nullptr) result->error.system_error = error;
  return 0;
}

bool StreamHandle::Open(int32_t openMode, bool, int32_t, uint32_t, bool) {
  auto guard = Lock();
  // Changes of an earlier open are stored and its state cleared before the new mode is set.
  Close();
  openMode_ = openMode;
  const int nameError = CheckName();
  if (nameError != 0) {
    lastError_.system_error = nameError;
    return false;
  }
  const char* file = filePath_.c_str();
  const char* name = streamName_.c_str();
  const ssize_t size = GetExtendedAttribute(file, name, nullptr, 0);
  // Modes 1, 2 and 4 may start without a value; any other mode needs at least one byte to read.
  // Mode 2 drops an old value, while 4 keeps it and starts at its end.
  const bool starts = openMode == 1 || openMode == 2 || openMode == 4;
  if (size >= 0 && openMode == 2) {
    // Replacing: the old value goes now, before anything is written.
    RemoveExtendedAttribute(file, name);
  } else if (size < 1 && !starts) {
    // An empty value has nothing to read, as a missing one.
    lastError_.system_error = size < 0 ? errno : ENODATA;
    return false;
  } else if (size >= 1) {
    buffer_.resize(static_cast<size_t>(size));
    const ssize_t read = GetExtendedAttribute(file, name, buffer_.data(), buffer_.size());
    if (read < 1) {
      // errno is taken before Close can change it, and lastError_ is set after Close because Close
      // overwrites it.
      const int error = read < 0 ? errno : ENODATA;
      Close();
      lastError_.system_error = error;
      return false;
    }
    // The value may have shrunk since its length was asked; the second answer decides the size.
    buffer_.resize(static_cast<size_t>(read));
  }
  position_ = openMode == 4 ? buffer_.size() : 0;
  // dirty_ is still false here, so a stream opened and closed without a write or a size change
  // stores nothing, not even an empty value.
  descriptor_ = kOpenMarker;
  return true;
}

void StreamHandle::Close() {
  auto guard = Lock();
  int error = 0;
  // Must come before the buffer is cleared. This is the last try: the bytes are dropped below
  // whether or not they could be stored.
  if (descriptor_ != -1 && dirty_ && !WriteValue(nullptr)) error = lastError_.system_error;
  buffer_.clear();
  buffer_.shrink_to_fit();
  dirty_ = false;
  position_ = 0;
  SyncHandle::Close();
  // The value could not be written: the caller learns it from the last error.
  lastError_.system_error = error;
}

bool StreamHandle::IsOpen() const {
  auto guard = Lock();
  return descriptor_ != -1;
}

uint32_t StreamHandle::Take(void* buffer, uint32_t length, uint64_t offset) const {
  // Also keeps the subtraction below from wrapping around. With 10 bytes held, offset 8 and length
  // 4 give 2 bytes, offset 10 gives none.
  if (offset >= buffer_.size()) return 0;
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, buffer_.size() - offset));
  memcpy(buffer, buffer_.data() + offset, count);
  return count;
}

bool StreamHandle::Put(const void* data, uint32_t length, uint64_t offset) {
  // Compared by subtraction so that offset + length cannot overflow; the first test keeps the
  // subtraction itself from wrapping. A write that does not fit is refused whole, not shortened.
  if (offset > kMaxExtendedAttributeValue || length > kMaxExtendedAttributeValue - offset)
    return false;
  // With 10 bytes held, 4 bytes at offset 12 grow the buffer to 16, and bytes 10 and 11 become
  // zero. A write inside the present size keeps the bytes after it.
  if (offset + length > buffer_.size()) buffer_.resize(offset + length);
  memcpy(buffer_.data() + offset, data, length);
  dirty_ = true;
  return true;
}

uint32_t StreamHandle::Read(void* buffer, uint32_t length) {
  auto guard = Lock();
  if (descriptor_ == -1) return 0;
  const uint32_t count = Take(buffer, length, position_);
  position_ += count;
  CountTransfer(0, count);
  return count;
}

uint32_t StreamHandle::Write(const void* data, uint32_t length) {
  auto guard = Lock();
  // A return of 0 covers a closed handle, one not open for writing, an empty request and a write
  // past the size limit.
  if (descriptor_ == -1 || !IsOpenForWriting() || length == 0) return 0;
  if (!Put(data, length, position_)) return 0;
  position_ += length;
  CountTransfer(length, 0);
  return length;
}

uint32_t StreamHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) {
  if (result != nullptr) {
    result->count = 0;
    result->error.system_error = 0;
  }
  auto guard = Lock();
  if (descriptor_ == -1) return 0;
  const Profiler::Sample sample = Profiler::BeginSample(kStreamSampleRead);
  // Served from memory, so the transfer is complete on return. Unlike Read, it leaves position_
  // alone.
  const uint32_t count = Take(buffer, length, offset);
  CountTransfer(0, count);
  Profiler::EndSample(sample, count);
  if (result != nullptr) {
    result->count = count;
    result->error = lastError_;
  }
  return count;
}

uint32_t StreamHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                  IOResult* result) {
  if (result != nullptr) {
    result->count = 0;
    result->error.system_error = 0;
  }
  auto guard = Lock();
  if (descriptor_ == -1 || !IsOpenForWriting() || length == 0) return 0;
  const Profiler::Sample sample = Profiler::BeginSample(kStreamSampleWrite);
  // All or nothing: count is either length or 0.
  const uint32_t count = Put(data, length, offset) ? length : 0;
  CountTransfer(count, 0);
  Profiler::EndSample(sample, count);
  if (result != nullptr) {
    result->count = count;
    result->error = lastError_;
  }
  return count;
}

bool StreamHandle::WriteValue(ErrorInfo* err) {
  if (SetExtendedAttribute(filePath_.c_str(), streamName_.c_str(), buffer_.data(), buffer_.size()) <
      0) {
    // Still unwritten: a later flush or the close tries again.
    RecordError(errno, err);
    return false;
  }
  dirty_ = false;
  return true;
}

bool StreamHandle::Flush(ErrorInfo* err) {
  auto guard = Lock();
  if (descriptor_ == -1) {
    RecordError(EBADF, err);
    return false;
  }
  // With nothing changed this succeeds without a system call.
  return !dirty_ || WriteValue(err);
}

bool StreamHandle::CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t) {
  auto guard = Lock();
  if (openMode_ != -1) ASSERT_FAILED();
  if (sourceType != kTypeFile && sourceType != kTypeStream) {
    ASSERT_FAILED();
    return false;
  }
  // Mode 2 removes the old value before the source is read, so after a failed read the stream has
  // no value.
  if (!Open(2)) return false;
  const std::shared_ptr<SyncHandle> source = CreateLocal(sourcePath, sourceType);
  std::vector<char> content;
  bool copied = ReadWholeItem(*source, &content);
  if (copied) {
    // Written whole, also when empty: an empty source is a value of no bytes.
    buffer_ = std::move(content);
    dirty_ = true;
    // Success clears dirty_, so the Close below does not store the value a second time.
    copied = WriteValue(nullptr);
  }
  Close();
  return copied;
}

bool StreamHandle::Delete(bool, ErrorInfo* err) {
  auto guard = Lock();
  if (openMode_ != -1) ASSERT_FAILED();
  int error = CheckName();
  if (error == 0 && RemoveExtendedAttribute(filePath_.c_str(), streamName_.c_str()) != 0)
    error = errno;
  RecordError(error, err);
  return error == 0;
}

bool StreamHandle::SetFileTimes(int64_t, int64_t, ErrorInfo*) {
  // An extended attribute has no times of its own; the request is accepted and ignored.
  return true;
}
