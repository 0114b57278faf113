#include "cloud/util/ObjectFileHandle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "cloud/util/ObjectFileInfo.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

namespace {

// A service that does not offer the listing of an upload's parts at all (an
// emulator) answers it as a method it does not allow or implement.
bool ServiceCannotListParts(const ErrorInfo& error) {
  return error.http_code == 405 || error.http_code == 501;
}

}  // namespace

ObjectFileHandle::ObjectFileHandle(const ObjectStoreKind& kind, const std::string& path)
    : CloudHandle(path), kind_(kind) {
  key_ = cloudPath_.GetKey();
  EnableLocking();
  LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: create", kind_.tag, this, path_.c_str());
}

ObjectFileHandle::~ObjectFileHandle() {
  ObjectFileHandle::Close();
  LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: destroy", kind_.tag, this, path_.c_str());
}

std::shared_ptr<ObjectStore> ObjectFileHandle::StoreForCall() const {
  auto guard = Lock();
  return connection_ != nullptr ? connection_ : MakeStore();
}

const ObjectStore::MetadataMap* ObjectFileHandle::MetadataOf(const FSMeta* meta) {
  if (meta == nullptr || meta->IsEmpty()) return nullptr;
  return &meta->GetImpl()->GetValues();
}

bool ObjectFileHandle::SetSystemError(int error, ErrorInfo* err) {
  RecordError(error, err);
  return false;
}

bool ObjectFileHandle::Seek(uint64_t offset) {
  auto guard = Lock();
  position_ = offset;
  return true;
}

bool ObjectFileHandle::SetSize(uint64_t size, ErrorInfo* /*err*/) {
  auto guard = Lock();
  LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: truncate to %Lu", kind_.tag, this, path_.c_str(), size);
  desiredSize_ = size;
  return true;
}

int64_t ObjectFileHandle::GetMTime(IOResult* /*result*/) {
  // Callers take an object's time from its file information.
  ASSERT_FATAL();
  return -1;
}

uint64_t ObjectFileHandle::GetSize(IOResult* result) {
  std::shared_ptr<ObjectStore> connection;
  {
    auto guard = Lock();
    if (singlePart_) return singlePartWritten_ ? desiredSize_ : 0;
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
  const ObjectStore::Head head = connection->HeadObject(key_);
  if (SetErrorFromResponse(head, err)) return 0;
  return static_cast<uint64_t>(head.size);
}

bool ObjectFileHandle::Open(int32_t openMode, bool /*unbuffered*/, int32_t /*extraOpenFlags*/,
                        uint32_t /*attributes*/, bool /*executable*/) {
  auto guard = Lock();
  openMode_ = openMode;
  connection_ = MakeStore();
  return true;
}

void ObjectFileHandle::Close() {
  auto guard = Lock();
  openMode_ = -1;
  descriptor_ = -1;
  lastError_ = ErrorInfo();
  if (!uploadId_.empty()) {
    LogDebug(LogCategory::kFiles,
             "%s_HANDLE[%p][%s]: closing incomplete upload, have_parts = %Lu, part_size = %z, "
             "desired_size = %Lu", kind_.tag, this, path_.c_str(), static_cast<uint64_t>(parts_.size()),
             static_cast<size_t>(partSize_), desiredSize_);
  }
  parts_.clear();
  desiredSize_ = 0;
  partSize_ = 0;
  uploadId_.clear();
  singlePart_ = false;
  singlePartWritten_ = false;
  singlePartData_ = ByteVector();
  connection_.reset();
}

bool ObjectFileHandle::IsOpen() const {
  auto guard = Lock();
  return connection_ != nullptr;
}

bool ObjectFileHandle::HasMultipartUpload() const {
  auto guard = Lock();
  return !uploadId_.empty() || singlePart_;
}

bool ObjectFileHandle::HasRemoteCopy() const {
  auto guard = Lock();
  return !uploadId_.empty() && !parts_.empty();
}

bool ObjectFileHandle::HoldsUploadedPart(uint64_t part) const {
  auto guard = Lock();
  if (uploadId_.empty() || partSize_ == 0 || part * partSize_ >= desiredSize_) return false;
  const auto found = parts_.find(part + 1);
  return found != parts_.end() &&
         found->second.size == ExpectedPartSize(part + 1, partSize_, desiredSize_);
}

bool ObjectFileHandle::InitMultipartUpload(uint64_t desired, uint64_t part, bool continueUpload,
                                       IOResult* result) {
  auto guard = Lock();
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if ((desiredSize_ != 0 && desiredSize_ != desired) || (partSize_ != 0 && partSize_ != part) ||
      part <= std::min<uint64_t>(desired, MinPartSize() - 1) || !uploadId_.empty() ||
      singlePart_) {
    ASSERT_FATAL();
  }
  LogDebug(LogCategory::kFiles,
           "%s_HANDLE[%p][%s]: init multipart upload: desired_size = %Lu, part_size = %z, "
           "continue_upload = %d", kind_.tag, this, path_.c_str(), desired, static_cast<size_t>(part), continueUpload ? 1 : 0);
  desiredSize_ = desired;
  partSize_ = part;
  std::shared_ptr<ObjectStore> connection = StoreForCall();
  uploadId_ = CloudStorage::Instance().GetUploadId(path_);
  // One part holds the whole object: it goes as one request when written,
  // where an upload would take two or three (begin, part, commit).
  if (!continueUpload && uploadId_.empty() && desired != 0 && desired <= part) {
    singlePart_ = true;
    singlePartWritten_ = false;
    return true;
  }
  if (continueUpload && uploadId_.empty()) {
    LogDebug(LogCategory::kFiles,
             "%s_HANDLE[%p][%s]: expected existing multipart upload was not found in storage", kind_.tag, this, path_.c_str());
    return SetSystemError(ENOENT, err);
  }
  if (!uploadId_.empty()) {
    const ObjectStore::Parts list = connection->ListParts(key_, uploadId_);
    if (list.IsError() && list.error.IsFileNotFound() && !continueUpload) {
      LogDebug(LogCategory::kFiles,
               "%s_HANDLE[%p][%s]: expected existing multipart upload was not found on the service, "
               "remove it from storage", kind_.tag, this, path_.c_str());
      CloudStorage::Instance().RemoveUploadId(uploadId_);
      uploadId_.clear();
    } else if (list.IsError() && !continueUpload && ServiceCannotListParts(list.error)) {
      // A stored upload the service will not list is no use to a new
      // upload, and keeping it would refuse every later one of this file.
      LogDebug(LogCategory::kFiles,
               "%s_HANDLE[%p][%s]: stored multipart upload cannot be listed, start a new one",
               kind_.tag, this, path_.c_str());
      ErrorInfo ignored;
      if (!AbortUpload(&ignored)) CloudStorage::Instance().RemoveUploadId(uploadId_);
      uploadId_.clear();
    } else if (SetErrorFromResponse(list, err)) {
      uploadId_.clear();
      return false;
    } else {
      parts_.clear();
      for (const CloudUploadPart& listed : list.parts) parts_[listed.part_number] = listed;
      bool consistent = parts_.empty() != continueUpload;
      if (!consistent) {
        LogDebug(LogCategory::kFiles,
                 "%s_HANDLE[%p][%s]: unexpected part count %z for continue_upload = %d", kind_.tag, this,
                 path_.c_str(), parts_.size(), continueUpload ? 1 : 0);
      } else {
        // The numbers are the service's: one that is 0 or past the
        // announced size's last part can never be right, and would leave a
        // gap that no completion could close.
        const uint64_t lastPart = desiredSize_ == 0 ? 0 : (desiredSize_ - 1) / partSize_ + 1;
        for (const auto& [number, info] : parts_) {
          if (number == 0 || number > lastPart) {
            LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: listed part %Lu is outside %Lu parts",
                     kind_.tag, this, path_.c_str(), number, lastPart);
            consistent = false;
            break;
          }
          const uint64_t expected = ExpectedPartSize(number, partSize_, desiredSize_);
          if (info.size != expected) {
            LogDebug(LogCategory::kFiles,
                     "%s_HANDLE[%p][%s]: unexpected part size %Lu != %z (part %z)", kind_.tag, this,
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
      LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: aborting inconsistent upload", kind_.tag, this,
               path_.c_str());
      if (!AbortUpload(err)) {
        uploadId_.clear();
        parts_.clear();
        return false;
      }
    }
  }
  const ObjectStore::Upload init = connection->InitUpload(key_);
  if (SetErrorFromResponse(init, err)) return false;
  uploadId_ = init.upload_id;
  CloudStorage::Instance().SetUploadId(path_, uploadId_);
  LogDebug(LogCategory::kFiles,
           "%s_HANDLE[%p][%s]: initiated upload, desired_size = %Lu, part_size = %z", kind_.tag, this,
           path_.c_str(), desiredSize_, static_cast<size_t>(partSize_));
  return true;
}

bool ObjectFileHandle::AbortMultipartUpload(uint64_t /*uploadTag*/, ErrorInfo* err) {
  return AbortUpload(err);
}

bool ObjectFileHandle::AbortUpload(ErrorInfo* err) {
  std::shared_ptr<ObjectStore> connection;
  std::string uploadId;
  {
    auto guard = Lock();
    if (singlePart_) {
      // Nothing was begun with the service; a part written and not yet put
      // is dropped.
      singlePart_ = false;
      singlePartWritten_ = false;
      singlePartData_ = ByteVector();
      return true;
    }
    connection = connection_;
    uploadId = uploadId_;
  }
  if (connection == nullptr) connection = MakeStore();
  if (uploadId.empty()) uploadId = CloudStorage::Instance().GetUploadId(path_);
  if (uploadId.empty()) return SetSystemError(ENOENT, err);
  if (SetErrorFromResponse(connection->AbortUpload(key_, uploadId), err)) return false;
  CloudStorage::Instance().RemoveUploadId(uploadId);
  auto guard = Lock();
  uploadId_.clear();
  parts_.clear();
  return true;
}

bool ObjectFileHandle::DiscardUpload(const std::string& /*path*/, ErrorInfo* err) {
  return AbortUpload(err);
}

uint32_t ObjectFileHandle::Read(void* buffer, uint32_t length) {
  const uint32_t count = ReadAsync(buffer, length, position_, nullptr);
  auto guard = Lock();
  position_ += count;
  return count;
}

uint32_t ObjectFileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset,
                                 IOResult* result) {
  std::shared_ptr<ObjectStore> connection;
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
  const ObjectStore::Body reply = connection->GetObject(key_, static_cast<int64_t>(offset), length);
  if (SetErrorFromResponse(reply, err)) return 0;
  const ByteVector& body = reply.body;
  // A service that ignores the range answers 200 with the whole object.
  size_t start = 0;
  if (reply.error.http_code == 200 && offset != 0) {
    start = static_cast<size_t>(std::min<uint64_t>(offset, body.size()));
  }
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(body.size() - start, length));
  if (count != 0) memcpy(buffer, body.data() + start, count);
  if (result != nullptr) result->count = count;
  return count;
}

uint32_t ObjectFileHandle::Write(const void* data, uint32_t length) {
  const uint32_t count = WriteAsync(data, length, position_, nullptr);
  auto guard = Lock();
  position_ += count;
  return count;
}

bool ObjectFileHandle::PutObject(ObjectStore& store, ByteVector body, const FSMeta* meta,
                                 ErrorInfo* err) {
  return !SetErrorFromResponse(store.PutObject(key_, std::move(body), MetadataOf(meta)), err);
}

uint32_t ObjectFileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                  IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  std::shared_ptr<ObjectStore> connection;
  std::string uploadId;
  uint64_t number = 0;
  {
    auto guard = Lock();
    if (!IsOpenForWriting()) {
      ASSERT_FAILED();
      SetSystemError(EACCES, err);
      return 0;
    }
    if (singlePart_) {
      if (offset != 0 || length != desiredSize_) ASSERT_FATAL();
      singlePartData_ = ByteVector(data, length);
      singlePartWritten_ = true;
      if (result != nullptr) result->count = length;
      return length;
    }
  }
  {
    auto guard = Lock();
    if (singlePart_) {
      SetSystemError(EBADF, err);
      return 0;
    }
    if (offset == 0 && (length < MinPartSize() || desiredSize_ == 0)) {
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
      if (length < MinPartSize()) ASSERT_FATAL();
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
  const ObjectStore::Part part =
      connection->UploadPart(key_, number, uploadId, ByteVector(data, length));
  auto guard = Lock();
  if (SetErrorFromResponse(part, err)) return 0;
  // An abort or a completion meanwhile ended the upload this part was for.
  if (uploadId_ == uploadId) parts_[number] = part.part;
  if (result != nullptr) result->count = length;
  return length;
}

uint32_t ObjectFileHandle::WriteAsyncWithContext(const void* data, uint32_t length, void* context,
                                             IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  std::shared_ptr<ObjectStore> connection;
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

bool ObjectFileHandle::Flush(ErrorInfo* err) {
  auto guard = Lock();
  if (singlePart_) {
    // Until its one part is written there is nothing to put; a put that
    // fails keeps the part for the next Flush.
    if (!singlePartWritten_) return true;
    if (!PutObject(*StoreForCall(), singlePartData_, nullptr, err)) return false;
    singlePart_ = false;
    singlePartWritten_ = false;
    singlePartData_ = ByteVector();
    desiredSize_ = 0;
    partSize_ = 0;
    return true;
  }
  // Without an announced size there is nothing the parts could complete.
  if (uploadId_.empty() || desiredSize_ == 0 || parts_.size() * partSize_ < desiredSize_) {
    return true;
  }
  LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: completing upload, have all parts", kind_.tag, this,
           path_.c_str());
  std::vector<CloudUploadPart> list;
  list.reserve(parts_.size());
  for (const auto& [number, info] : parts_) {
    if (number != list.size() + 1) ASSERT_FATAL();
    list.push_back(info);
  }
  std::shared_ptr<ObjectStore> connection = StoreForCall();
  // The upload id stays while the service has not said the object is whole.
  if (SetErrorFromResponse(connection->CompleteUpload(key_, uploadId_, list), err)) return false;
  parts_.clear();
  desiredSize_ = 0;
  partSize_ = 0;
  CloudStorage::Instance().RemoveUploadId(uploadId_);
  uploadId_.clear();
  return true;
}

bool ObjectFileHandle::CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) {
  return CopyFrom(sourcePath, sourceType, nullptr, flags);
}

bool ObjectFileHandle::CopyFrom(const std::string& sourcePath, int32_t /*sourceType*/, void* context,
                            uint32_t flags) {
  auto guard = Lock();
  const std::string sourceKey = CloudPath(sourcePath, false).GetKey();
  const SyncFileInfo source(std::make_shared<ObjectFileInfo>(kind_, sourcePath, 1));
  if (SetError(source.GetError(), nullptr)) return false;
  std::shared_ptr<ObjectStore> connection = StoreForCall();
  const auto* meta = static_cast<const FSMeta*>(context);
  const MetadataMap* metadata = MetadataOf(meta);
  const auto size = static_cast<uint64_t>(source.GetSize());
  if ((flags & kCopyByReading) != 0) {
    if (size > kMaxCopyThroughMemory) return SetSystemError(EFBIG, nullptr);
    ObjectStore::Body whole = connection->GetObject(sourceKey, 0, 0);
    if (SetErrorFromResponse(whole, nullptr)) return false;
    return PutObject(*connection, std::move(whole.body), meta, nullptr);
  }
  // An empty source has no byte for a part to copy.
  if (size != 0 && CopiesInParts(size, flags, false)) {
    return CopyInParts(*connection, sourceKey, size, false, metadata, -1, nullptr);
  }
  return !SetErrorFromResponse(connection->CopyObject(key_, sourceKey, metadata, -1), nullptr);
}

bool ObjectFileHandle::Delete(bool /*recursive*/, ErrorInfo* err) {
  auto guard = Lock();
  std::shared_ptr<ObjectStore> connection = StoreForCall();
  if (!uploadId_.empty() && !AbortUpload(err)) return false;
  return !SetErrorFromResponse(connection->DeleteObject(key_), err);
}

bool ObjectFileHandle::DeleteStreams() {
  // Objects have no named streams; the bridge says so.
  ASSERT_FATAL();
  return false;
}

bool ObjectFileHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool ObjectFileHandle::CreateItem(bool /*executable*/, const void* extra,
                              const std::string* /*linkTarget*/) {
  auto guard = Lock();
  if (connection_ != nullptr) ASSERT_FATAL();
  return PutObject(*MakeStore(), ByteVector(), static_cast<const FSMeta*>(extra), nullptr);
}

bool ObjectFileHandle::SetFileTimes(int64_t /*modificationTime*/, int64_t /*creationTime*/,
                                ErrorInfo* /*err*/) {
  // The bridge announces no settable times.
  ASSERT_FATAL();
  return false;
}

SyncHandle::FSMetaWrite ObjectFileHandle::WriteFSMeta(const FSMeta& meta, int64_t size,
                                                  int64_t modificationTime) {
  auto guard = Lock();
  if (meta.IsEmpty()) ASSERT_FATAL();
  std::shared_ptr<ObjectStore> connection = StoreForCall();
  const MetadataMap& metadata = meta.GetImpl()->GetValues();
  FSMetaWrite written;
  if (size > 0 && CopiesInParts(static_cast<uint64_t>(size), 0, true)) {
    if (!CopyInParts(*connection, key_, static_cast<uint64_t>(size), true, &metadata,
                     modificationTime, nullptr)) {
      return written;
    }
    written.written = true;
    written.timeChanged = true;
    return written;
  }
  const ObjectStore::Written copy =
      connection->CopyObject(key_, key_, &metadata, modificationTime);
  if (SetErrorFromResponse(copy, nullptr)) return written;
  written.written = true;
  written.timeChanged = true;
  written.newTime = copy.mtime;
  return written;
}

bool ObjectFileHandle::CopyInParts(ObjectStore& /*store*/, const std::string& /*sourceKey*/,
                                   uint64_t /*size*/, bool /*rewrite*/,
                                   const MetadataMap* /*metadata*/, int64_t /*conditionTime*/,
                                   ErrorInfo* /*err*/) {
  // Asked for only where CopiesInParts said yes.
  ASSERT_FATAL();
  return false;
}
