#include "cloud/azure-files/AfFileHandle.h"

#include <algorithm>
#include <cstring>

#include "cloud/azure-files/requests/AfCopyFileRequest.h"
#include "cloud/azure-files/requests/AfCreateFileRequest.h"
#include "cloud/azure-files/requests/AfDeleteFileRequest.h"
#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"
#include "cloud/azure-files/requests/AfGetFileRequest.h"
#include "cloud/azure-files/requests/AfPutRangeRequest.h"
#include "cloud/azure-files/requests/AfSetFilePropertiesRequest.h"
#include "logging/Log.h"

namespace {

ErrorInfo* ErrorOf(IOResult* result) {
  return result != nullptr ? &result->error : nullptr;
}

}  // namespace

AfFileHandle::AfFileHandle(const std::string& path) : CloudHandle(path) {
  key_ = cloudPath_.GetKey();
  LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: create", this, path_.c_str());
}

AfFileHandle::~AfFileHandle() {
  AfFileHandle::Close();
  LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: destroy", this, path_.c_str());
}

std::shared_ptr<AfFileHandle::Connection> AfFileHandle::ConnectionForCall() const {
  return connection_ != nullptr ? connection_ : std::make_shared<Connection>(cloudPath_);
}

void AfFileHandle::ReleaseConnection() {
  connection_.reset();
  position_ = 0;
  size_ = 0;
}

bool AfFileHandle::RequireOpen(ErrorInfo* err) {
  if (connection_ != nullptr) return true;
  ErrorInfo closed;
  closed.system_error = EBADF;
  SetError(closed, err);
  return false;
}

bool AfFileHandle::Seek(uint64_t offset) {
  position_ = offset;
  return true;
}

bool AfFileHandle::Open(int32_t openMode, bool, int32_t, uint32_t, bool) {
  if (IsOpen()) Close();
  const int32_t mode = openMode > 6 ? 1 : openMode;
  openMode_ = mode;
  connection_ = std::make_shared<Connection>(cloudPath_);
  auto properties = std::make_shared<AfGetFilePropertiesRequest>(key_, 1);
  connection_->Request(properties);
  if (SetErrorFromResponse(properties->result, nullptr)) {
    if (lastError_.system_error == ENOENT && mode != 0 && mode != 3 && mode != 5) {
      lastError_ = ErrorInfo();
      createPending_ = true;
      return true;
    }
    return false;
  }
  if (mode == 6) {
    ErrorInfo exists;
    exists.system_error = EEXIST;
    SetError(exists, nullptr);
    return false;
  }
  if (mode == 2) return SetSize(0, nullptr);
  size_ = static_cast<uint64_t>(properties->result.size);
  if (mode == 4) position_ = size_;
  return true;
}

bool AfFileHandle::CreatePendingFile(ErrorInfo* err) {
  createPending_ = false;
  auto create = std::make_shared<AfCreateFileRequest>(key_, 1, size_, -1, -1);
  ConnectionForCall()->Request(create);
  return !SetErrorFromResponse(create->result, err);
}

void AfFileHandle::Close() {
  if (createPending_) {
    ErrorInfo failure;
    if (!CreatePendingFile(&failure)) {
      LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: create at close failed: %s", this,
               path_.c_str(), failure.Format(false).c_str());
    }
  }
  SyncHandle::Close();
  ReleaseConnection();
}

bool AfFileHandle::Flush(ErrorInfo* err) {
  if (!createPending_) return true;
  return CreatePendingFile(err);
}

bool AfFileHandle::SendProperties(uint64_t size, int64_t lastWriteTime, int64_t creationTime,
                                  uint32_t attributes, ErrorInfo* err) {
  auto properties = std::make_shared<AfSetFilePropertiesRequest>(key_, 1, size, lastWriteTime,
                                                                 creationTime, attributes);
  ConnectionForCall()->Request(properties);
  return !SetErrorFromResponse(properties->result, err);
}

bool AfFileHandle::SetSize(uint64_t size, ErrorInfo* err) {
  if (!RequireOpen(err)) return false;
  if (createPending_) {
    size_ = size;
    return CreatePendingFile(err);
  }
  if (!SendProperties(size, -1, -1, AfFileWire::kKeepAttributes, err)) return false;
  size_ = size;
  return true;
}

int64_t AfFileHandle::GetMTime(IOResult* result) {
  if (!RequireOpen(ErrorOf(result))) return -1;
  auto properties = std::make_shared<AfGetFilePropertiesRequest>(key_, 1);
  connection_->Request(properties);
  if (SetErrorFromResponse(properties->result, ErrorOf(result))) return -1;
  return properties->result.last_write_time;
}

uint32_t AfFileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset,
                                 IOResult* result) {
  if (!RequireOpen(ErrorOf(result))) return 0;
  // A request without a range would read the whole file.
  if (length == 0) {
    if (result != nullptr) result->count = 0;
    return 0;
  }
  auto read = std::make_shared<AfGetFileRequest>(key_, offset, length);
  connection_->Request(read);
  if (SetErrorFromResponse(read->result, ErrorOf(result))) return 0;
  const ByteVector& data = read->result.data;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(data.size(), length));
  if (data.size() > length) {
    LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: read of %u bytes answered with %zu", this,
             path_.c_str(), length, data.size());
  }
  if (count != 0) memcpy(buffer, data.data(), count);
  if (result != nullptr) result->count = count;
  return count;
}

uint32_t AfFileHandle::Read(void* buffer, uint32_t length) {
  const uint32_t count = ReadAsync(buffer, length, position_, nullptr);
  position_ += count;
  return count;
}

uint32_t AfFileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                  IOResult* result) {
  if (!RequireOpen(ErrorOf(result))) return 0;
  if (!IsOpenForWriting()) {
    ASSERT_FAILED();
    ErrorInfo refused;
    refused.system_error = EACCES;
    SetError(refused, ErrorOf(result));
    return 0;
  }
  if (data == nullptr && length != 0) {
    // Ranges without their bytes would write nothing and report success.
    ErrorInfo invalid;
    invalid.system_error = EINVAL;
    SetError(invalid, ErrorOf(result));
    return 0;
  }
  if (!CoverEnd(offset + length, ErrorOf(result))) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint64_t done = 0; done < length; done += kMaxRange) {
    const uint64_t piece = std::min<uint64_t>(length - done, kMaxRange);
    auto range =
        std::make_shared<AfPutRangeRequest>(key_, offset + done, ByteVector(bytes + done, piece));
    connection_->Request(range);
    if (SetErrorFromResponse(range->result, ErrorOf(result))) return 0;
  }
  if (result != nullptr) result->count = length;
  return length;
}

bool AfFileHandle::CoverEnd(uint64_t end, ErrorInfo* err) {
  std::lock_guard<std::mutex> guard(growMutex_);
  if (createPending_) {
    size_ = end;
    return CreatePendingFile(err);
  }
  return size_ >= end || SetSize(end, err);
}

uint32_t AfFileHandle::Write(const void* data, uint32_t length) {
  const uint32_t count = WriteAsync(data, length, position_, nullptr);
  position_ += count;
  return count;
}

bool AfFileHandle::SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) {
  if (createPending_ && !CreatePendingFile(err)) return false;
  return SendProperties(AfSetFilePropertiesRequest::kKeepSize, modificationTime, creationTime,
                        AfFileWire::kKeepAttributes, err);
}

bool AfFileHandle::SetAttributes(uint32_t attributes, ErrorInfo* err) {
  if (createPending_ && !CreatePendingFile(err)) return false;
  return SendProperties(AfSetFilePropertiesRequest::kKeepSize, -1, -1, attributes, err);
}

bool AfFileHandle::ClearReadOnly(ErrorInfo* err, bool* failed) {
  *failed = false;
  auto properties = std::make_shared<AfGetFilePropertiesRequest>(key_, 1);
  ConnectionForCall()->Request(properties);
  if (SetErrorFromResponse(properties->result, err)) {
    *failed = true;
    return false;
  }
  const uint32_t attributes = properties->result.attributes;
  if ((attributes & AfFileWire::kReadOnly) == 0) return false;
  if (!SetAttributes(attributes & ~AfFileWire::kReadOnly, err)) {
    *failed = true;
    return false;
  }
  return true;
}

bool AfFileHandle::Delete(bool /*recursive*/, ErrorInfo* err) {
  if (createPending_) {
    createPending_ = false;
    return true;
  }
  const std::shared_ptr<Connection> connection = ConnectionForCall();
  auto remove = std::make_shared<AfDeleteFileRequest>(key_, 1);
  connection->Request(remove);
  if (remove->result.error.http_code == 409) {
    bool failed = false;
    if (ClearReadOnly(err, &failed)) {
      remove = std::make_shared<AfDeleteFileRequest>(key_, 1);
      connection->Request(remove);
    } else if (failed) {
      return false;
    }
  }
  return !SetErrorFromResponse(remove->result, err);
}

bool AfFileHandle::DeleteStreams() {
  ASSERT_FATAL();
  return false;
}

bool AfFileHandle::CopyFrom(const std::string& sourcePath, int32_t, uint32_t) {
  const CloudPath source(sourcePath, false);
  if (source.GetProvider() != cloudPath_.GetProvider() ||
      source.GetFirstRootComponent() != cloudPath_.GetFirstRootComponent()) {
    // The service copies within one account only.
    ErrorInfo elsewhere;
    elsewhere.system_error = EXDEV;
    SetError(elsewhere, nullptr);
    return false;
  }
  auto copy = std::make_shared<AfCopyFileRequest>(key_, source.GetKey(),
                                                  source.GetSecondRootComponent());
  ConnectionForCall()->Request(copy);
  return !SetErrorFromResponse(copy->result, nullptr);
}

bool AfFileHandle::CreateItem(bool, const std::string*) {
  if (IsOpen()) ASSERT_FATAL();
  auto create = std::make_shared<AfCreateFileRequest>(key_, 1, 0, -1, -1);
  std::make_shared<Connection>(cloudPath_)->Request(create);
  return !SetErrorFromResponse(create->result, nullptr);
}
