#include "cloud/azure/AzFileHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzCopyBlobRequest.h"
#include "cloud/azure/requests/AzDeleteBlobRequest.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzGetBlockListRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "cloud/azure/requests/AzPutBlockListRequest.h"
#include "cloud/azure/requests/AzPutBlockRequest.h"
#include "cloud/azure/requests/AzSetBlobMetadataRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/Base64.h"
#include "util/Random.h"

namespace {

void PutLittleEndian(ByteVector& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string Hex(const ByteVector& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace

AzFileHandle::AzFileHandle(const std::string& path) : CloudHandle(path) {
  key_ = cloudPath_.GetKey();
  EnableLocking();
  LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: create", this, path_.c_str());
}

AzFileHandle::~AzFileHandle() {
  AzFileHandle::Close();
  LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: destroy", this, path_.c_str());
}

std::shared_ptr<AzFileHandle::Connection> AzFileHandle::MakeConnection() const {
  return std::make_shared<Connection>(cloudPath_);
}

std::shared_ptr<AzFileHandle::Connection> AzFileHandle::ConnectionForCall() const {
  auto guard = Lock();
  return connection_ != nullptr ? connection_ : MakeConnection();
}

bool AzFileHandle::SetSystemError(int error, ErrorInfo* err) {
  RecordError(error, err);
  return false;
}

ByteVector AzFileHandle::EncodeBlockId(uint64_t partNumber) const {
  if (partNumber > 0xFFFFFFFFu) ASSERT_FATAL();
  ByteVector id;
  PutLittleEndian(id, kBlockIdMagic);
  id.push_back(0);
  PutLittleEndian(id, static_cast<uint32_t>(partNumber));
  id.insert(id.end(), uploadId_.begin(), uploadId_.end());
  return id;
}

std::optional<uint32_t> AzFileHandle::DecodeBlockId(const ByteVector& blockId) const {
  if (blockId.size() != kBlockIdSize) {
    LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: can't decode block id %s, wrong size", this,
             path_.c_str(), Hex(blockId).c_str());
    return std::nullopt;
  }
  if (GetLittleEndian(blockId.data()) != kBlockIdMagic || blockId[4] != 0) {
    LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: can't decode block id %s, wrong magic",
             this, path_.c_str(), Hex(blockId).c_str());
    return std::nullopt;
  }
  if (uploadId_.size() != kUploadIdSize ||
      memcmp(blockId.data() + 9, uploadId_.data(), kUploadIdSize) != 0) {
    LogDebug(LogCategory::kFiles,
             "AZ_HANDLE[%p][%s]: can't decode block id %s, wrong upload_id, expected %s", this,
             path_.c_str(), Hex(blockId).c_str(), Hex(uploadId_).c_str());
    return std::nullopt;
  }
  return GetLittleEndian(blockId.data() + 5);
}

bool AzFileHandle::Seek(uint64_t offset) {
  auto guard = Lock();
  position_ = offset;
  return true;
}

bool AzFileHandle::SetSize(uint64_t size, ErrorInfo* /*err*/) {
  auto guard = Lock();
  LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: truncate to %Lu", this, path_.c_str(), size);
  desiredSize_ = size;
  return true;
}

int64_t AzFileHandle::GetMTime(IOResult* result) {
  SetSystemError(ENOSYS, result != nullptr ? &result->error : nullptr);
  return -1;
}

uint64_t AzFileHandle::GetSize(IOResult* result) {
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
  auto request = std::make_shared<AzGetBlobPropertiesRequest>(key_);
  connection->Request(request);
  if (SetErrorFromResponse(request->response, err)) return 0;
  return request->response.size;
}

bool AzFileHandle::Open(int32_t openMode, bool /*unbuffered*/, int32_t /*extraOpenFlags*/,
                        uint32_t /*attributes*/, bool /*executable*/) {
  auto guard = Lock();
  openMode_ = openMode;
  connection_ = MakeConnection();
  return true;
}

void AzFileHandle::Close() {
  auto guard = Lock();
  openMode_ = -1;
  descriptor_ = -1;
  lastError_ = ErrorInfo();
  if (!uploadId_.empty()) {
    LogDebug(LogCategory::kFiles,
             "AZ_HANDLE[%p][%s]: closing incomplete upload, have_parts = %Lu, part_size = %z, "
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

bool AzFileHandle::IsOpen() const {
  auto guard = Lock();
  return connection_ != nullptr;
}

bool AzFileHandle::HasMultipartUpload() const {
  auto guard = Lock();
  return !uploadId_.empty();
}

void AzFileHandle::DropUpload() {
  if (!uploadId_.empty()) CloudStorage::Instance().RemoveUploadId(Base64EncodeString(uploadId_));
  uploadId_.clear();
  parts_.clear();
}

bool AzFileHandle::InitMultipartUpload(uint64_t desired, uint64_t part, bool continueUpload,
                                       IOResult* result) {
  auto guard = Lock();
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if ((desiredSize_ != 0 && desiredSize_ != desired) || (partSize_ != 0 && partSize_ != part) ||
      part == 0 || !uploadId_.empty()) {
    ASSERT_FATAL();
  }
  LogDebug(LogCategory::kFiles,
           "AZ_HANDLE[%p][%s]: init multipart upload: desired_size = %Lu, part_size = %z, "
           "continue_upload = %d",
           this, path_.c_str(), desired, static_cast<size_t>(part), continueUpload ? 1 : 0);
  desiredSize_ = desired;
  partSize_ = part;
  const std::string stored = CloudStorage::Instance().GetUploadId(path_);
  uploadId_ = stored.empty() ? ByteVector() : DecodeBase64(stored);
  if (!stored.empty() && uploadId_.size() != kUploadIdSize) {
    // Not one of ours: nothing on the service can belong to it.
    CloudStorage::Instance().RemoveUploadId(stored);
    uploadId_.clear();
  }
  if (uploadId_.empty() && continueUpload) {
    LogDebug(LogCategory::kFiles,
             "AZ_HANDLE[%p][%s]: expected existing multipart upload was not found in storage",
             this, path_.c_str());
    return SetSystemError(ENOENT, err);
  }
  if (!uploadId_.empty()) {
    std::shared_ptr<Connection> connection = ConnectionForCall();
    auto list = std::make_shared<AzGetBlockListRequest>(key_, kAzBlockListAll);
    connection->Request(list);
    if (list->response.IsError() && list->response.error.IsFileNotFound() && !continueUpload) {
      LogDebug(LogCategory::kFiles,
               "AZ_HANDLE[%p][%s]: expected existing multipart upload was not found on Az, "
               "remove it from storage",
               this, path_.c_str());
      DropUpload();
    } else if (SetErrorFromResponse(list->response, err)) {
      // A later attempt loads the stored id again.
      uploadId_.clear();
      return false;
    } else {
      parts_.clear();
      for (const AzBlock& block : list->response.uncommitted) {
        const std::optional<uint32_t> number = DecodeBlockId(block.block_id);
        if (number && *number >= 1) parts_[*number] = Part{block.block_id, ByteVector(), block.size};
      }
      bool consistent = parts_.empty() != continueUpload;
      if (!consistent) {
        LogDebug(LogCategory::kFiles,
                 "AZ_HANDLE[%p][%s]: unexpected part count %z for contunue_upload = %d", this,
                 path_.c_str(), parts_.size(), continueUpload ? 1 : 0);
      } else {
        for (const auto& [number, info] : parts_) {
          // A part past the announced size can never be right.
          const uint64_t expected = (number - 1) * partSize_ < desiredSize_
                                        ? ExpectedPartSize(number, partSize_, desiredSize_)
                                        : 0;
          if (info.size != expected) {
            LogDebug(LogCategory::kFiles,
                     "AZ_HANDLE[%p][%s]: unexpected part size %Lu != %z (part %u)", this,
                     path_.c_str(), info.size, static_cast<size_t>(partSize_),
                     static_cast<uint32_t>(number));
            consistent = false;
            break;
          }
        }
      }
      if (consistent) return true;
      if (continueUpload) {
        // The stored id stays for a later attempt; this handle holds no
        // upload, so that it can start one.
        uploadId_.clear();
        parts_.clear();
        return SetSystemError(ENOENT, err);
      }
      LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: aborting inconsistent upload %s", this,
               path_.c_str(), Hex(uploadId_).c_str());
      uploadId_.clear();
      parts_.clear();
    }
  }
  uploadId_.resize(kUploadIdSize);
  RandomBytes(uploadId_.data(), kUploadIdSize);
  CloudStorage::Instance().SetUploadId(path_, Base64EncodeString(uploadId_));
  LogDebug(LogCategory::kFiles,
           "AZ_HANDLE[%p][%s]: initiated upload %s, desired_size = %Lu, part_size = %z", this,
           path_.c_str(), Base64EncodeString(uploadId_).c_str(), desiredSize_,
           static_cast<size_t>(partSize_));
  return true;
}

bool AzFileHandle::AbortMultipartUpload(uint64_t /*uploadTag*/, ErrorInfo* /*err*/) {
  auto guard = Lock();
  if (uploadId_.empty()) {
    const std::string stored = CloudStorage::Instance().GetUploadId(path_);
    if (!stored.empty()) CloudStorage::Instance().RemoveUploadId(stored);
  }
  DropUpload();
  desiredSize_ = 0;
  partSize_ = 0;
  return true;
}

uint32_t AzFileHandle::Read(void* buffer, uint32_t length) {
  const uint32_t count = ReadAsync(buffer, length, position_, nullptr);
  auto guard = Lock();
  position_ += count;
  return count;
}

uint32_t AzFileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset,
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
  // A length of 0 would ask for the whole blob.
  if (length == 0) return 0;
  auto request = std::make_shared<AzGetBlobRequest>(key_, offset, length);
  connection->Request(request);
  if (SetErrorFromResponse(request->response, err)) return 0;
  const ByteVector& body = request->response.data;
  // A service that ignores the range answers 200 with the whole blob.
  size_t start = 0;
  if (request->response.error.http_code == 200 && offset != 0) {
    start = static_cast<size_t>(std::min<uint64_t>(offset, body.size()));
  }
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(body.size() - start, length));
  if (count != 0) memcpy(buffer, body.data() + start, count);
  if (result != nullptr) result->count = count;
  return count;
}

uint32_t AzFileHandle::Write(const void* data, uint32_t length) {
  const uint32_t count = WriteAsync(data, length, position_, nullptr);
  auto guard = Lock();
  position_ += count;
  return count;
}

bool AzFileHandle::PutWholeBlob(Connection& connection, ByteVector body, const FSMeta* meta,
                                ErrorInfo* err) {
  const AzMetadataMap metadata = AzFSMetaImpl::MetadataOf(meta);
  auto request = std::make_shared<AzPutBlobRequest>(key_, std::move(body), metadata);
  connection.Request(request);
  return !SetErrorFromResponse(request->response, err);
}

uint32_t AzFileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                  IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  std::shared_ptr<Connection> connection;
  ByteVector blockId;
  ByteVector uploadId;
  uint64_t number = 0;
  {
    auto guard = Lock();
    if (!IsOpenForWriting()) {
      ASSERT_FAILED();
      SetSystemError(EACCES, err);
      return 0;
    }
    if (offset == 0 && desiredSize_ == 0) {
      if (connection_ == nullptr) {
        SetSystemError(EBADF, err);
        return 0;
      }
      if (!PutWholeBlob(*connection_, ByteVector(data, length), nullptr, err)) return 0;
      if (result != nullptr) result->count = length;
      return length;
    }
    if ((offset != 0 && desiredSize_ == 0) || uploadId_.empty()) ASSERT_FATAL();
    if (partSize_ == 0) partSize_ = length;
    if ((length != partSize_ && offset + length != desiredSize_) || offset % partSize_ != 0) {
      ASSERT_FATAL();
    }
    number = offset / partSize_ + 1;
    if (number > kMaxParts) ASSERT_FATAL();
    connection = connection_;
    blockId = EncodeBlockId(number);
    uploadId = uploadId_;
  }
  if (connection == nullptr) {
    SetSystemError(EBADF, err);
    return 0;
  }
  auto request = std::make_shared<AzPutBlockRequest>(key_, blockId, ByteVector(data, length));
  connection->Request(request);
  auto guard = Lock();
  if (SetErrorFromResponse(request->response, err)) return 0;
  // An abort or a commit meanwhile ended the upload this block was for.
  if (uploadId_ == uploadId) {
    parts_[number] = Part{blockId, request->response.content_md5, length};
  }
  if (result != nullptr) result->count = length;
  return length;
}

uint32_t AzFileHandle::WriteAsyncWithContext(const void* data, uint32_t length, void* context,
                                             IOResult* result) {
  auto guard = Lock();
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if (connection_ == nullptr) {
    SetSystemError(EBADF, err);
    return 0;
  }
  if (!PutWholeBlob(*connection_, ByteVector(data, length), static_cast<const FSMeta*>(context),
                    err)) {
    return 0;
  }
  if (result != nullptr) result->count = length;
  return length;
}

bool AzFileHandle::Flush(ErrorInfo* err) {
  auto guard = Lock();
  if (uploadId_.empty() || parts_.size() * partSize_ < desiredSize_) return true;
  LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: completing upload %s, have all parts", this,
           path_.c_str(), Base64EncodeString(uploadId_).c_str());
  std::vector<AzBlockInfo> blocks;
  blocks.reserve(parts_.size());
  for (const auto& [number, part] : parts_) {
    blocks.push_back(AzBlockInfo{part.block_id, part.content_md5, part.size});
  }
  std::shared_ptr<Connection> connection = ConnectionForCall();
  auto request = std::make_shared<AzPutBlockListRequest>(key_, std::move(blocks));
  connection->Request(request);
  if (SetErrorFromResponse(request->response, err)) return false;
  DropUpload();
  desiredSize_ = 0;
  partSize_ = 0;
  return true;
}

bool AzFileHandle::CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) {
  return CopyFrom(sourcePath, sourceType, nullptr, flags);
}

bool AzFileHandle::CopyFrom(const std::string& sourcePath, int32_t /*sourceType*/, void* context,
                            uint32_t /*flags*/) {
  auto guard = Lock();
  const CloudPath source(sourcePath, false);
  // A copy source is named by its own container; one of another account
  // (or another service) cannot be reached with this account's key.
  if (source.GetProvider() != cloudPath_.GetProvider() || !source.GetRoot().IsComplete() ||
      source.GetFirstRootComponent() != cloudPath_.GetFirstRootComponent()) {
    return SetSystemError(EXDEV, nullptr);
  }
  std::shared_ptr<Connection> connection = ConnectionForCall();
  auto copy = std::make_shared<AzCopyBlobRequest>(key_, source.GetKey(),
                                                  AzFSMetaImpl::MetadataOf(static_cast<const FSMeta*>(context)));
  copy->source_container = source.GetSecondRootComponent();
  connection->Request(copy);
  return !SetErrorFromResponse(copy->response, nullptr);
}

bool AzFileHandle::Delete(bool /*recursive*/, ErrorInfo* err) {
  auto guard = Lock();
  std::shared_ptr<Connection> connection = ConnectionForCall();
  auto request = std::make_shared<AzDeleteBlobRequest>(key_);
  connection->Request(request);
  return !SetErrorFromResponse(request->response, err);
}

bool AzFileHandle::DeleteStreams() {
  // Blobs have no named streams; the bridge says so.
  ASSERT_FATAL();
  return false;
}

bool AzFileHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool AzFileHandle::CreateItem(bool /*executable*/, const void* extra,
                              const std::string* /*linkTarget*/) {
  auto guard = Lock();
  if (connection_ != nullptr) ASSERT_FATAL();
  return PutWholeBlob(*MakeConnection(), ByteVector(), static_cast<const FSMeta*>(extra), nullptr);
}

bool AzFileHandle::SetFileTimes(int64_t /*modificationTime*/, int64_t /*creationTime*/,
                                ErrorInfo* /*err*/) {
  // The bridge announces no settable times.
  ASSERT_FATAL();
  return false;
}

SyncHandle::FSMetaWrite AzFileHandle::WriteFSMeta(const FSMeta& meta, int64_t /*size*/,
                                                  int64_t modificationTime) {
  auto guard = Lock();
  if (meta.IsEmpty()) ASSERT_FATAL();
  std::shared_ptr<Connection> connection = ConnectionForCall();
  auto request =
      std::make_shared<AzSetBlobMetadataRequest>(key_, AzFSMetaImpl::MetadataOf(&meta), modificationTime);
  connection->Request(request);
  FSMetaWrite written;
  if (SetErrorFromResponse(request->response, nullptr)) return written;
  written.written = true;
  written.timeChanged = true;
  written.newTime = request->response.last_modified;
  return written;
}
