#include "cloud/azure/AzFolderHandle.h"

#include <memory>

#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/requests/AzDeleteBlobRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "cloud/azure/requests/AzSetBlobMetadataRequest.h"
#include "cloud/util/CloudConnection.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

namespace {

using Connection = CloudConnection<AzRequest, AzCredentials>;

}  // namespace

std::string AzFolderHandle::MarkerName() const {
  const std::string key = cloudPath_.GetKey();
  return key.empty() ? key : key + "/";
}

bool AzFolderHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool AzFolderHandle::CreateItem(bool /*executable*/, const void* extra,
                                const std::string* /*linkTarget*/) {
  const std::string marker = MarkerName();
  if (marker.empty()) return true;  // the container itself
  auto connection = std::make_shared<Connection>(cloudPath_);
  auto request = std::make_shared<AzPutBlobRequest>(marker, ByteVector(),
                                                    AzFSMetaImpl::MetadataOf(static_cast<const FSMeta*>(extra)));
  connection->Request(request);
  return !SetErrorFromResponse(request->response, nullptr);
}

bool AzFolderHandle::Delete(bool recursive, ErrorInfo* err) {
  LogDebug(LogCategory::kFiles, "AZ_HANDLE[%p][%s]: delete folder request, recursive = %d", this,
           path_.c_str(), recursive ? 1 : 0);
  auto connection = std::make_shared<Connection>(cloudPath_);
  if (recursive) {
    AzDirectoryEnumImpl listing(path_, AzDirectoryEnumImpl::kFlagFlat);
    while (listing.IsActive()) {
      if (SetError(listing.GetError(), err)) return false;
      const AzBlobEntry& entry = listing.GetEntry();
      auto request =
          std::make_shared<AzDeleteBlobRequest>(entry.is_folder ? entry.name + "/" : entry.name);
      connection->Request(request);
      if (request->response.error.http_code != 404 &&
          SetErrorFromResponse(request->response, err)) {
        return false;
      }
      if (!listing.MoveNext()) break;
    }
    if (SetError(listing.GetError(), err)) return false;
  }
  const std::string marker = MarkerName();
  if (marker.empty()) return true;  // the container itself stays
  auto request = std::make_shared<AzDeleteBlobRequest>(marker);
  connection->Request(request);
  if (request->response.error.http_code == 404) return true;
  return !SetErrorFromResponse(request->response, err);
}

bool AzFolderHandle::SetFileTimes(int64_t, int64_t, ErrorInfo*) {
  // The bridge announces no settable times.
  ASSERT_FATAL();
  return false;
}

SyncHandle::FSMetaWrite AzFolderHandle::WriteFSMeta(const FSMeta& meta, int64_t /*size*/,
                                                    int64_t modificationTime) {
  if (meta.IsEmpty()) ASSERT_FATAL();
  FSMetaWrite written;
  const std::string marker = MarkerName();
  if (marker.empty()) {
    // The container keeps no metadata of ours.
    RecordError(ENOSYS);
    return written;
  }
  auto connection = std::make_shared<Connection>(cloudPath_);
  auto request =
      std::make_shared<AzSetBlobMetadataRequest>(marker, AzFSMetaImpl::MetadataOf(&meta), modificationTime);
  connection->Request(request);
  if (SetErrorFromResponse(request->response, nullptr)) return written;
  written.written = true;
  written.timeChanged = true;
  written.newTime = request->response.last_modified;
  return written;
}
