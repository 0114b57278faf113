/*
 * Creates, deletes and describes folders, which S3 knows only as key prefixes, by way of an empty
 * marker object whose key ends in a slash. MarkerKey gives that key, or an empty string for the
 * bucket itself, which the operations test for before they touch a marker. A folder can exist
 * through the keys below it alone, so deleting or updating one has to cope with a 404 for the
 * marker.
 */
#include "cloud/s3/S3FolderHandle.h"

#include <memory>

#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/requests/S3CopyObjectRequest.h"
#include "cloud/s3/requests/S3DeleteObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "cloud/util/CloudConnection.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

namespace {

using Connection = CloudConnection<S3Request, S3Credentials>;

}  // namespace

std::string S3FolderHandle::MarkerKey() const {
  const std::string key = cloudPath_.GetKey();
  return key.empty() ? key : key + "/";
}

bool S3FolderHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool S3FolderHandle::CreateItem(bool /*executable*/, const void* extra,
                                const std::string* /*linkTarget*/) {
  const std::string marker = MarkerKey();
  if (marker.empty()) return true;  // the bucket itself
  // extra must be null or point to an FSMeta; the cast can't check it.
  const auto* meta = static_cast<const FSMeta*>(extra);
  Connection connection(cloudPath_);
  // An empty FSMeta is treated like none. Putting a marker that already exists replaces it, along
  // with its metadata.
  auto request = meta != nullptr && !meta->IsEmpty()
                     ? std::make_shared<S3PutObjectRequest>(marker, ByteVector(),
                                                            meta->GetImpl()->GetValues())
                     : std::make_shared<S3PutObjectRequest>(marker, ByteVector());
  connection.Request(request);
  return !SetErrorFromResponse(request->result, nullptr);
}

bool S3FolderHandle::Delete(bool recursive, ErrorInfo* err) {
  LogDebug(LogCategory::kFiles, "S3_HANDLE[%p][%s]: delete folder request, recursive = %d", this,
           path_.c_str(), recursive ? 1 : 0);
  Connection connection(cloudPath_);
  if (recursive) {
    // The flat listing brings keys of every depth, so one loop clears the tree: for "a" it meets
    // both "a/b.txt" and "a/c/d.txt".
    auto listing = std::make_shared<S3DirectoryEnumImpl>(path_, S3DirectoryEnumImpl::kFlagFlat);
    while (listing->IsActive()) {
      // The error is tested before the entry is used, and again after the loop, so that a listing
      // that broke off isn't taken for a finished one.
      if (SetError(listing->GetError(), err)) return false;
      const S3DirectoryEntry& entry = listing->GetEntry();
      // A folder entry, known by its empty ETag, needs its slash back to name the marker object.
      auto request = std::make_shared<S3DeleteObjectRequest>(entry.etag.empty() ? entry.key + "/"
                                                                                : entry.key);
      connection.Request(request);
      // A 404 means the key is already gone, which is the result wanted. Any other error stops the
      // loop, and keys deleted before it stay deleted.
      if (request->result.error.http_code != 404 && SetErrorFromResponse(request->result, err)) {
        return false;
      }
      if (!listing->MoveNext()) break;
    }
    if (SetError(listing->GetError(), err)) return false;
  }
  const std::string marker = MarkerKey();
  if (marker.empty()) return true;  // the bucket itself stays
  // Without recursive this is the only deletion; keys below the folder are neither looked for nor
  // removed.
  auto request = std::make_shared<S3DeleteObjectRequest>(marker);
  connection.Request(request);
  if (request->result.error.http_code == 404) return true;
  return !SetErrorFromResponse(request->result, err);
}

bool S3FolderHandle::SetFileTimes(int64_t, int64_t, ErrorInfo*) {
  // The bridge announces no settable times.
  ASSERT_FATAL();
  return false;
}

SyncHandle::FSMetaWrite S3FolderHandle::WriteFSMeta(const FSMeta& meta, int64_t /*size*/,
                                                    int64_t modificationTime) {
  if (meta.IsEmpty()) ASSERT_FATAL();
  FSMetaWrite written;
  const std::string marker = MarkerKey();
  if (marker.empty()) {
    // The bucket keeps no metadata of ours.
    RecordError(ENOSYS);
    return written;
  }
  Connection connection(cloudPath_);
  const S3MetadataMap& metadata = meta.GetImpl()->GetValues();
  // S3 can't edit an object's metadata in place, so the marker is copied onto itself with the new
  // set. modificationTime goes along as the condition of the copy.
  auto copy = std::make_shared<S3CopyObjectRequest>(marker, marker, metadata, modificationTime);
  connection.Request(copy);
  if (copy->result.error.http_code == 404) {
    // An implied folder: its metadata needs a marker to live on.
    auto put = std::make_shared<S3PutObjectRequest>(marker, ByteVector(), metadata);
    connection.Request(put);
    if (SetErrorFromResponse(put->result, nullptr)) return written;
    written.written = true;
    written.timeChanged = true;
    return written;
  }
  if (SetErrorFromResponse(copy->result, nullptr)) return written;
  // Either way of writing gives the marker a new time, but only the copy's answer tells which;
  // after a put, newTime is left unset.
  written.written = true;
  written.timeChanged = true;
  written.newTime = copy->result.last_modified;
  return written;
}
