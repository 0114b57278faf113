#include "cloud/s3/S3FileHandle.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <vector>

#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/requests/S3AbortMultipartUploadRequest.h"
#include "cloud/s3/requests/S3CompleteMultipartUploadRequest.h"
#include "cloud/s3/requests/S3CopyObjectRequest.h"
#include "cloud/s3/requests/S3DeleteObjectRequest.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3InitMultipartUploadRequest.h"
#include "cloud/s3/requests/S3ListPartsRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "cloud/s3/requests/S3UploadPartCopyRequest.h"
#include "cloud/s3/requests/S3UploadPartRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

namespace {

const S3MetadataMap* MetadataOf(const FSMeta* meta) {
  if (meta == nullptr || meta->IsEmpty()) return nullptr;
  return &meta->GetImpl()->GetValues();
}

}  // namespace

S3FileHandle::S3FileHandle(const std::string& path) : CloudHandle(path) {
  key_ = cloudPath_.GetKey();
  EnableLocking();
  LogDebug(LogCategory::kFiles, "S3_HANDLE[%p][%s]: create", this, path_.c_str());
}

S3FileHandle::~S3FileHandle() {
  S3FileHandle::Close();
  LogDebug(LogCategory::kFiles, "S3_HANDLE[%p][%s]: destroy", this, path_.c_str());
}

std::shared_ptr<S3FileHandle::Connection> S3FileHandle::MakeConnection() const {
  return std::make_shared<Connection>(cloudPath_);
}

std::shared_ptr<S3FileHandle::Connection> S3FileHandle::ConnectionForCall() const {
  auto guard = Lock();
  return connection_ != nullptr ? connection_ : MakeConnection();
}

bool S3FileHandle::SetSystemError(int error, ErrorInfo* err) {
  RecordError(error, err);
  return false;
}

bool S3FileHandle::Seek(uint64_t offset) {
  auto guard = Lock();
  position_ = offset;
  return true;
}

bool S3FileHandle::SetSize(uint64_t size, ErrorInfo* /*err*/) {
  auto guard = Lock();
  LogDebug(LogCategory::kFiles, "S3_HANDLE[%p][%s]: truncate to %Lu", this, path_.c_str(), size);
  desiredSize_ = size;
  return true;
}

int64_t S3FileHandle::GetMTime(IOResult* /*result*/) {
  // Callers take an object's time from its file information.
  ASSERT_FATAL();
  return -1;
}

uint64_t S3FileHandle::GetSize(IOResult* result) {
  std::shared_ptr<Connection> connection;
  {
    auto guard = Lock();
    if (!uploadId_.empty()) {
      if (parts_.empty()) return 0;
      const auto& [number, last] = *parts_.rbegin();
      return (number - 1) * partSize_ + last.size;
    }
    connection = connection_;
  }
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if (connection == nullptr) {
    SetSystemError(EBADF, err);
    return 0;
  }
  auto request = std::make_shared<S3HeadObjectRequest>(key_);
  connection->Request(request);
  if (SetErrorFromResponse(request->result, err)) return 0;
  return static_cast<uint64_t>(request->result.size);
}

bool S3FileHandle::Open(int32_t openMode, bool /*unbuffered*/, int32_t /*extraOpenFlags*/,
                        uint32_t /*attributes*/, bool /*executable*/) {
  auto guard = Lock();
  openMode_ = openMode;
  connection_ = MakeConnection();
  return true;
}

void S3FileHandle::Close() {
  auto guard = Lock();
  openMode_ = -1;
  descriptor_ = -1;
  lastError_ = ErrorInfo();
  if (!uploadId_.empty()) {
    LogDebug(LogCategory::kFiles,
             "S3_HANDLE[%p][%s]: closing incomplete upload, have_parts = %Lu, part_size = %z, "
             "desired_size = %Lu",
             this, path_.c_str(), static_cast<uint64_t>(parts_.size()),
             static_cast<size_t>(partSize_), desiredSize_);
  }
  parts_.clear();
  desiredSize_ = 0;
  partSize_ = 0;
  uploadId_.clear();
  connection_.reset();
}

bool S3FileHandle::IsOpen() const {
  auto guard = Lock();
  return connection_ != nullptr;
}

bool S3FileHandle::HasMultipartUpload() const {
  auto guard = Lock();
  return !uploadId_.empty();
}

bool S3FileHandle::InitMultipartUpload(uint64_t desired, uint64_t part, bool continueUpload,
                                       IOResult* result) {
  auto guard = Lock();
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if ((desiredSize_ != 0 && desiredSize_ != desired) || (partSize_ != 0 && partSize_ != part) ||
      part <= std::min<uint64_t>(desired, kMinPartSize - 1) || !uploadId_.empty()) {
    ASSERT_FATAL();
  }
  LogDebug(LogCategory::kFiles,
           "S3_HANDLE[%p][%s]: init multipart upload: desired_size = %Lu, part_size = %z, "
           "continue_upload = %d",
           this, path_.c_str(), desired, static_cast<size_t>(part), continueUpload ? 1 : 0);
  desiredSize_ = desired;
  partSize_ = part;
  std::shared_ptr<Connection> connection = ConnectionForCall();
  uploadId_ = CloudStorage::Instance().GetUploadId(path_);
  if (continueUpload && uploadId_.empty()) {
    LogDebug(LogCategory::kFiles,
             "S3_HANDLE[%p][%s]: expected existing multipart upload was not found in storage",
             this, path_.c_str());
    return SetSystemError(ENOENT, err);
  }
  if (!uploadId_.empty()) {
    auto list = std::make_shared<S3ListPartsRequest>(key_, uploadId_);
    connection->Request(list);
    if (list->result.IsError() && list->result.error.IsFileNotFound() && !continueUpload) {
      LogDebug(LogCategory::kFiles,
               "S3_HANDLE[%p][%s]: expected existing multipart upload was not found on s3, "
               "remove it from storage",
               this, path_.c_str());
      CloudStorage::Instance().RemoveUploadId(uploadId_);
      uploadId_.clear();
    } else if (SetErrorFromResponse(list->result, err)) {
      uploadId_.clear();
      return false;
    } else {
      parts_.clear();
      for (const S3PartInfo& listed : list->result.parts) parts_[listed.part_number] = listed;
      bool consistent = parts_.empty() != continueUpload;
      if (!consistent) {
        LogDebug(LogCategory::kFiles,
                 "S3_HANDLE[%p][%s]: unexpected part count %z for continue_upload = %d", this,
                 path_.c_str(), parts_.size(), continueUpload ? 1 : 0);
      } else {
        for (const auto& [number, info] : parts_) {
          // A part past the announced size can never be right.
          const uint64_t expected = (number - 1) * partSize_ < desiredSize_
                                        ? ExpectedPartSize(number, partSize_, desiredSize_)
                                        : 0;
          if (info.size != expected) {
            LogDebug(LogCategory::kFiles,
                     "S3_HANDLE[%p][%s]: unexpected part size %Lu != %z (part %z)", this,
                     path_.c_str(), info.size, static_cast<size_t>(partSize_),
                     static_cast<size_t>(number));
            consistent = false;
            break;
          }
        }
      }
      if (consistent) return true;
      if (continueUpload) {
        parts_.clear();
        uploadId_.clear();
        return SetSystemError(ENOENT, err);
      }
      LogDebug(LogCategory::kFiles, "S3_HANDLE[%p][%s]: aborting inconsistent upload %s", this,
               path_.c_str(), uploadId_.c_str());
      if (!AbortUpload(err)) {
        uploadId_.clear();
        parts_.clear();
        return false;
      }
    }
  }
  auto init = std::make_shared<S3InitMultipartUploadRequest>(key_);
  connection->Request(init);
  if (SetErrorFromResponse(init->result, err)) return false;
  uploadId_ = init->result.upload_id;
  CloudStorage::Instance().SetUploadId(path_, uploadId_);
  LogDebug(LogCategory::kFiles,
           "S3_HANDLE[%p][%s]: initiated upload %s, desired_size = %Lu, part_size = %z", this,
           path_.c_str(), uploadId_.c_str(), desiredSize_, static_cast<size_t>(partSize_));
  return true;
}

bool S3FileHandle::AbortMultipartUpload(uint64_t /*uploadTag*/, ErrorInfo* err) {
  return AbortUpload(err);
}

bool S3FileHandle::AbortUpload(ErrorInfo* err) {
  std::shared_ptr<Connection> connection;
  std::string uploadId;
  {
    auto guard = Lock();
    connection = connection_;
    uploadId = uploadId_;
  }
  if (connection == nullptr) connection = MakeConnection();
  if (uploadId.empty()) uploadId = CloudStorage::Instance().GetUploadId(path_);
  if (uploadId.empty()) return SetSystemError(ENOENT, err);
  auto request = std::make_shared<S3AbortMultipartUploadRequest>(key_, uploadId);
  connection->Request(request);
  if (SetErrorFromResponse(request->result, err)) return false;
  CloudStorage::Instance().RemoveUploadId(uploadId);
  auto guard = Lock();
  uploadId_.clear();
  parts_.clear();
  return true;
}

bool S3FileHandle::DiscardUpload(const std::string& /*path*/, ErrorInfo* err) {
  return AbortUpload(err);
}

uint32_t S3FileHandle::Read(void* buffer, uint32_t length) {
  const uint32_t count = ReadAsync(buffer, length, position_, nullptr);
  auto guard = Lock();
  position_ += count;
  return count;
}

uint32_t S3FileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset,
                                 IOResult* result) {
  std::shared_ptr<Connection> connection;
  {
    auto guard = Lock();
    connection = connection_;
  }
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if (connection == nullptr) {
    SetSystemError(EBADF, err);
    return 0;
  }
  // A length of 0 would ask for the whole object.
  if (length == 0) return 0;
  auto request = std::make_shared<S3GetObjectRequest>(key_, static_cast<int64_t>(offset), length);
  connection->Request(request);
  if (SetErrorFromResponse(request->result, err)) return 0;
  const ByteVector& body = request->result.body;
  // A service that ignores the range answers 200 with the whole object.
  size_t start = 0;
  if (request->result.error.http_code == 200 && offset != 0) {
    start = static_cast<size_t>(std::min<uint64_t>(offset, body.size()));
  }
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(body.size() - start, length));
  if (count != 0) memcpy(buffer, body.data() + start, count);
  if (result != nullptr) result->count = count;
  return count;
}

uint32_t S3FileHandle::Write(const void* data, uint32_t length) {
  const uint32_t count = WriteAsync(data, length, position_, nullptr);
  auto guard = Lock();
  position_ += count;
  return count;
}

bool S3FileHandle::PutObject(Connection& connection, const ByteVector& body, const FSMeta* meta,
                             ErrorInfo* err) {
  const S3MetadataMap* metadata = MetadataOf(meta);
  auto request = metadata != nullptr ? std::make_shared<S3PutObjectRequest>(key_, body, *metadata)
                                     : std::make_shared<S3PutObjectRequest>(key_, body);
  connection.Request(request);
  return !SetErrorFromResponse(request->result, err);
}

uint32_t S3FileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                  IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  std::shared_ptr<Connection> connection;
  std::string uploadId;
  uint64_t number = 0;
  {
    auto guard = Lock();
    if (!IsOpenForWriting()) {
      ASSERT_FAILED();
      SetSystemError(EACCES, err);
      return 0;
    }
    if (offset == 0 && (length < kMinPartSize || desiredSize_ == 0)) {
      if (!uploadId_.empty() && !AbortUpload(err)) return 0;
      if (connection_ == nullptr) {
        SetSystemError(EBADF, err);
        return 0;
      }
      if (!PutObject(*connection_, ByteVector(data, length), nullptr, err)) return 0;
      if (result != nullptr) result->count = length;
      return length;
    }
    if ((offset != 0 && desiredSize_ == 0) || uploadId_.empty()) ASSERT_FATAL();
    if (partSize_ == 0) {
      if (length < kMinPartSize) ASSERT_FATAL();
      partSize_ = length;
    }
    if ((length != partSize_ && offset + length != desiredSize_) || offset % partSize_ != 0) {
      ASSERT_FATAL();
    }
    number = offset / partSize_ + 1;
    if (number > kMaxParts) ASSERT_FATAL();
    connection = connection_;
    uploadId = uploadId_;
  }
  if (connection == nullptr) {
    SetSystemError(EBADF, err);
    return 0;
  }
  auto request =
      std::make_shared<S3UploadPartRequest>(key_, number, uploadId, ByteVector(data, length));
  connection->Request(request);
  auto guard = Lock();
  if (SetErrorFromResponse(request->result, err)) return 0;
  // An abort or a completion meanwhile ended the upload this part was for.
  if (uploadId_ == uploadId) parts_[number] = request->result.part;
  if (result != nullptr) result->count = length;
  return length;
}

uint32_t S3FileHandle::WriteAsyncWithContext(const void* data, uint32_t length, void* context,
                                             IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  std::shared_ptr<Connection> connection;
  {
    auto guard = Lock();
    connection = connection_;
  }
  if (connection == nullptr) {
    SetSystemError(EBADF, err);
    return 0;
  }
  if (!PutObject(*connection, ByteVector(data, length), static_cast<const FSMeta*>(context),
                 err)) {
    return 0;
  }
  if (result != nullptr) result->count = length;
  return length;
}

bool S3FileHandle::Flush(ErrorInfo* err) {
  auto guard = Lock();
  if (uploadId_.empty() || parts_.size() * partSize_ < desiredSize_) return true;
  LogDebug(LogCategory::kFiles, "S3_HANDLE[%p][%s]: completing upload %s, have all parts", this,
           path_.c_str(), uploadId_.c_str());
  std::vector<S3PartInfo> list;
  list.reserve(parts_.size());
  for (const auto& [number, info] : parts_) {
    if (number != list.size() + 1) ASSERT_FATAL();
    list.push_back(info);
  }
  std::shared_ptr<Connection> connection = ConnectionForCall();
  auto request = std::make_shared<S3CompleteMultipartUploadRequest>(key_, uploadId_, list);
  connection->Request(request);
  if (SetErrorFromResponse(request->result, err)) return false;
  parts_.clear();
  desiredSize_ = 0;
  partSize_ = 0;
  CloudStorage::Instance().RemoveUploadId(uploadId_);
  uploadId_.clear();
  return true;
}

uint64_t S3FileHandle::CopyPartSize(uint64_t size, bool rewrite) {
  uint64_t part = rewrite || size > kMaxSingleCopy ? kLargeCopyPartSize : kMinPartSize;
  while (size != 0 && (size - 1) / part + 1 > kMaxParts) part *= 2;
  return part;
}

void S3FileHandle::Abort(Connection& connection, const std::string& uploadId) {
  auto request = std::make_shared<S3AbortMultipartUploadRequest>(key_, uploadId);
  connection.Request(request);
}

bool S3FileHandle::CopyInParts(Connection& connection, const std::string& sourceKey,
                               uint64_t size, uint64_t partSize, const S3MetadataMap* metadata,
                               int64_t conditionTime, ErrorInfo* err) {
  auto init = metadata != nullptr ? std::make_shared<S3InitMultipartUploadRequest>(key_, *metadata)
                                  : std::make_shared<S3InitMultipartUploadRequest>(key_);
  connection.Request(init);
  if (SetErrorFromResponse(init->result, err)) return false;
  const std::string uploadId = init->result.upload_id;
  const uint64_t count = (size - 1) / partSize + 1;
  std::vector<std::future<std::shared_ptr<S3UploadPartCopyRequest>>> pending;
  pending.reserve(count);
  for (uint64_t n = 1; n <= count; ++n) {
    const uint64_t offset = (n - 1) * partSize;
    pending.push_back(connection.RequestAsync(std::make_shared<S3UploadPartCopyRequest>(
        key_, n, uploadId, sourceKey, offset, std::min(partSize, size - offset), conditionTime)));
  }
  std::vector<S3PartInfo> parts;
  parts.reserve(count);
  bool failed = false;
  for (auto& future : pending) {
    // Every part is waited for: the connection's machinery still refers to
    // the requests in flight.
    const std::shared_ptr<S3UploadPartCopyRequest> part = future.get();
    if (failed) continue;
    if (SetErrorFromResponse(part->result, err)) {
      failed = true;
      continue;
    }
    parts.push_back(part->result.part);
  }
  if (failed) {
    Abort(connection, uploadId);
    return false;
  }
  auto complete = std::make_shared<S3CompleteMultipartUploadRequest>(key_, uploadId, parts);
  connection.Request(complete);
  if (SetErrorFromResponse(complete->result, err)) {
    Abort(connection, uploadId);
    return false;
  }
  return true;
}

bool S3FileHandle::CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) {
  return CopyFrom(sourcePath, sourceType, nullptr, flags);
}

bool S3FileHandle::CopyFrom(const std::string& sourcePath, int32_t /*sourceType*/, void* context,
                            uint32_t flags) {
  auto guard = Lock();
  const std::string sourceKey = CloudPath(sourcePath, false).GetKey();
  const SyncFileInfo source(std::make_shared<S3FileInfoImpl>(sourcePath, 1));
  if (SetError(source.GetError(), nullptr)) return false;
  std::shared_ptr<Connection> connection = ConnectionForCall();
  const auto* meta = static_cast<const FSMeta*>(context);
  const S3MetadataMap* metadata = MetadataOf(meta);
  const auto size = static_cast<uint64_t>(source.GetSize());
  if ((flags & kCopyByReading) != 0) {
    if (size > kMaxCopyThroughMemory) return SetSystemError(EFBIG, nullptr);
    auto get = std::make_shared<S3GetObjectRequest>(sourceKey, 0, 0);
    connection->Request(get);
    if (SetErrorFromResponse(get->result, nullptr)) return false;
    return PutObject(*connection, get->result.body, meta, nullptr);
  }
  // An empty source has no byte for a part to copy.
  if (size != 0 && ((flags & kCopyInParts) != 0 || size > kMaxSingleCopy)) {
    return CopyInParts(*connection, sourceKey, size, CopyPartSize(size, false), metadata, -1,
                       nullptr);
  }
  auto copy = metadata != nullptr
                  ? std::make_shared<S3CopyObjectRequest>(key_, sourceKey, *metadata)
                  : std::make_shared<S3CopyObjectRequest>(key_, sourceKey);
  connection->Request(copy);
  return !SetErrorFromResponse(copy->result, nullptr);
}

bool S3FileHandle::Delete(bool /*recursive*/, ErrorInfo* err) {
  auto guard = Lock();
  std::shared_ptr<Connection> connection = ConnectionForCall();
  if (!uploadId_.empty() && !AbortUpload(err)) return false;
  auto request = std::make_shared<S3DeleteObjectRequest>(key_);
  connection->Request(request);
  return !SetErrorFromResponse(request->result, err);
}

bool S3FileHandle::DeleteStreams() {
  // Objects have no named streams; the bridge says so.
  ASSERT_FATAL();
  return false;
}

bool S3FileHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool S3FileHandle::CreateItem(bool /*executable*/, const void* extra,
                              const std::string* /*linkTarget*/) {
  auto guard = Lock();
  if (connection_ != nullptr) ASSERT_FATAL();
  return PutObject(*MakeConnection(), ByteVector(), static_cast<const FSMeta*>(extra), nullptr);
}

bool S3FileHandle::SetFileTimes(int64_t /*modificationTime*/, int64_t /*creationTime*/,
                                ErrorInfo* /*err*/) {
  // The bridge announces no settable times.
  ASSERT_FATAL();
  return false;
}

SyncHandle::FSMetaWrite S3FileHandle::WriteFSMeta(const FSMeta& meta, int64_t size,
                                                  int64_t modificationTime) {
  auto guard = Lock();
  if (meta.IsEmpty()) ASSERT_FATAL();
  std::shared_ptr<Connection> connection = ConnectionForCall();
  const S3MetadataMap& metadata = meta.GetImpl()->GetValues();
  FSMetaWrite written;
  if (size > 0 && static_cast<uint64_t>(size) > kMaxSingleCopy) {
    const auto bytes = static_cast<uint64_t>(size);
    if (!CopyInParts(*connection, key_, bytes, CopyPartSize(bytes, true), &metadata,
                     modificationTime, nullptr)) {
      return written;
    }
    written.written = true;
    written.timeChanged = true;
    return written;
  }
  auto copy = std::make_shared<S3CopyObjectRequest>(key_, key_, metadata, modificationTime);
  connection->Request(copy);
  if (SetErrorFromResponse(copy->result, nullptr)) return written;
  written.written = true;
  written.timeChanged = true;
  written.newTime = copy->result.last_modified;
  return written;
}
