#include "cloud/od/ODFolderHandle.h"

#include <cerrno>
#include <memory>

#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODDeleteDriveItemRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"

bool ODFolderHandle::CreateItem(bool /*executable*/, const std::string* /*linkTarget*/) {
  const PathVector path = PathVector::FromString(cloudPath_.GetKey(), '/');
  const std::string name = path.IsEmpty() ? std::string() : std::string(path.Back());
  auto request = std::make_shared<ODCreateDriveItemRequest>(path.GetParentPath(), name, 2, -1, -1);
  std::make_shared<ODConnection>(cloudPath_)->Request(request);
  if (request->result.error.http_code == 409) return true;
  return !SetErrorFromResponse(request->result, nullptr);
}

bool ODFolderHandle::Delete(bool recursive, ErrorInfo* err) {
  LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: delete folder request, recursive = %d", this,
           path_.c_str(), recursive ? 1 : 0);
  auto connection = std::make_shared<ODConnection>(cloudPath_);
  if (!recursive) {
    // The service deletes a folder with its content: a child that came after
    // the caller's last look must stop the delete.
    auto listing = std::make_shared<ODListDriveItemsRequest>(cloudPath_.GetKey(), 1, std::string());
    connection->Request(listing);
    if (SetErrorFromResponse(listing->result, err)) return false;
    if (!listing->result.items.empty() || !listing->result.continuation.empty()) {
      RecordError(ENOTEMPTY, err);
      return false;
    }
  }
  auto request = std::make_shared<ODDeleteDriveItemRequest>(cloudPath_.GetKey());
  connection->Request(request);
  return !SetErrorFromResponse(request->result, err);
}

bool ODFolderHandle::SetFileTimes(int64_t modificationTime, int64_t creationTime,
                                  ErrorInfo* err) {
  auto request = std::make_shared<ODSetDriveItemMetadataRequest>(cloudPath_.GetKey(),
                                                                 modificationTime, creationTime);
  std::make_shared<ODConnection>(cloudPath_)->Request(request);
  return !SetErrorFromResponse(request->result, err);
}
