#include "cloud/util/ObjectFolderHandle.h"

#include <memory>

#include "cloud/util/ObjectDirectoryEnum.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

namespace {

const ObjectStore::MetadataMap* MetadataOf(const FSMeta* meta) {
  if (meta == nullptr || meta->IsEmpty()) return nullptr;
  return &meta->GetImpl()->GetValues();
}

}  // namespace

std::string ObjectFolderHandle::MarkerKey() const {
  const std::string key = cloudPath_.GetKey();
  return key.empty() ? key : key + "/";
}

bool ObjectFolderHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool ObjectFolderHandle::CreateItem(bool /*executable*/, const void* extra,
                                    const std::string* /*linkTarget*/) {
  const std::string marker = MarkerKey();
  if (marker.empty()) return true;  // the bucket itself
  const std::shared_ptr<ObjectStore> store = kind_.connect(cloudPath_);
  return !SetErrorFromResponse(
      store->PutObject(marker, ByteVector(), MetadataOf(static_cast<const FSMeta*>(extra))),
      nullptr);
}

bool ObjectFolderHandle::Delete(bool recursive, ErrorInfo* err) {
  LogDebug(LogCategory::kFiles, "%s_HANDLE[%p][%s]: delete folder request, recursive = %d",
           kind_.tag, this, path_.c_str(), recursive ? 1 : 0);
  const std::shared_ptr<ObjectStore> store = kind_.connect(cloudPath_);
  if (recursive) {
    auto listing =
        std::make_shared<ObjectDirectoryEnum>(kind_, path_, ObjectDirectoryEnum::kFlagFlat);
    while (listing->IsActive()) {
      if (SetError(listing->GetError(), err)) return false;
      const ObjectListingEntry& entry = listing->GetEntry();
      const CloudResponse deleted =
          store->DeleteObject(entry.etag.empty() ? entry.key + "/" : entry.key);
      if (deleted.error.http_code != 404 && SetErrorFromResponse(deleted, err)) return false;
      if (!listing->MoveNext()) break;
    }
    if (SetError(listing->GetError(), err)) return false;
  }
  const std::string marker = MarkerKey();
  if (marker.empty()) return true;  // the bucket itself stays
  const CloudResponse deleted = store->DeleteObject(marker);
  if (deleted.error.http_code == 404) return true;
  return !SetErrorFromResponse(deleted, err);
}

bool ObjectFolderHandle::SetFileTimes(int64_t, int64_t, ErrorInfo*) {
  // The bridge announces no settable times.
  ASSERT_FATAL();
  return false;
}

SyncHandle::FSMetaWrite ObjectFolderHandle::WriteFSMeta(const FSMeta& meta, int64_t /*size*/,
                                                        int64_t modificationTime) {
  if (meta.IsEmpty()) ASSERT_FATAL();
  FSMetaWrite written;
  const std::string marker = MarkerKey();
  if (marker.empty()) {
    // The bucket keeps no metadata of ours.
    RecordError(ENOSYS);
    return written;
  }
  const std::shared_ptr<ObjectStore> store = kind_.connect(cloudPath_);
  const ObjectStore::MetadataMap& metadata = meta.GetImpl()->GetValues();
  const ObjectStore::Written copy = store->CopyObject(marker, marker, &metadata, modificationTime);
  if (copy.error.http_code == 404) {
    // An implied folder: its metadata needs a marker to live on.
    if (SetErrorFromResponse(store->PutObject(marker, ByteVector(), &metadata), nullptr)) {
      return written;
    }
    written.written = true;
    written.timeChanged = true;
    return written;
  }
  if (SetErrorFromResponse(copy, nullptr)) return written;
  written.written = true;
  written.timeChanged = true;
  written.newTime = copy.mtime;
  return written;
}
