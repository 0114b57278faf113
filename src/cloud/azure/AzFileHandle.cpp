/*
 * Adds to the shared object-store file what is particular to Azure Blob: block ids tied to the
 * upload id, clearing out of unusable stored ids, a purely local abort and a copy made by the
 * service. The handle's lock guards the upload state that these methods read and reset.
 */
#include "cloud/azure/AzFileHandle.h"

#include <cerrno>
#include <memory>

#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"

int64_t AzFileHandle::GetMTime(IOResult* result) {
  SetSystemError(ENOSYS, result != nullptr ? &result->error : nullptr);
  return -1;
}

ByteVector AzFileHandle::EncodeBlockId(uint64_t partNumber) const {
  auto guard = Lock();
  return AzObjectStore::EncodeBlockId(partNumber, AzObjectStore::DecodeUploadId(uploadId_));
}

std::optional<uint32_t> AzFileHandle::DecodeBlockId(const ByteVector& blockId) const {
  auto guard = Lock();
  std::string logName = "AZ_HANDLE[";
  logName += path_;
  logName += ']';
  return AzObjectStore::DecodeBlockId(blockId, AzObjectStore::DecodeUploadId(uploadId_), logName);
}

bool AzFileHandle::InitMultipartUpload(uint64_t desired, uint64_t part, bool continueUpload,
                                       IOResult* result) {
  {
    auto guard = Lock();
    // Done before the shared start, so that an id that does not decode is gone from CloudStorage
    // by the time that code runs.
    const std::string stored = CloudStorage::Instance().GetUploadId(path_);
    // Not one of ours: nothing on the service can belong to it.
    if (!stored.empty() && AzObjectStore::DecodeUploadId(stored).empty()) {
      CloudStorage::Instance().RemoveUploadId(stored);
    }
  }
  return ObjectFileHandle::InitMultipartUpload(desired, part, continueUpload, result);
}

bool AzFileHandle::AbortMultipartUpload(uint64_t /*uploadTag*/, ErrorInfo* /*err*/) {
  auto guard = Lock();
  // A handle that never began an upload falls back to the id stored under its path, and so also
  // drops an upload left by an earlier handle.
  const std::string id =
      uploadId_.empty() ? CloudStorage::Instance().GetUploadId(path_) : uploadId_;
  if (!id.empty()) CloudStorage::Instance().RemoveUploadId(id);
  uploadId_.clear();
  parts_.clear();
  desiredSize_ = 0;
  partSize_ = 0;
  singlePart_ = false;
  singlePartWritten_ = false;
  singlePartData_ = ByteVector();
  return true;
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
  // The unchecked cast relies on the constructor, which gives the base class AzObjectStore::kKind.
  const std::shared_ptr<AzObjectStore> store =
      std::static_pointer_cast<AzObjectStore>(StoreForCall());
  return !SetErrorFromResponse(
      store->CopyBlob(key_, std::string(source.GetSecondRootComponent()), source.GetKey(),
                      MetadataOf(static_cast<const FSMeta*>(context))),
      nullptr);
}
