/*
 * Maps the storage interface onto OneDrive requests and creates the matching handles, file
 * information and listings. Moves and folder creation split the key of a CloudPath at "/" and send
 * their requests one after another, stopping at the first failure. Nothing is kept between calls,
 * and errors go out through the optional error pointer.
 */
#include "cloud/od/ODFSBridgeImpl.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cloud/od/ODConnection.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/ODFileHandle.h"
#include "cloud/od/ODFileInfoImpl.h"
#include "cloud/od/ODFolderHandle.h"
#include "cloud/od/requests/ODMoveDriveItemRequest.h"
#include "cloud/util/CloudPath.h"
#include "fs/FSBridge.h"
#include "fs/util/PathVector.h"

int32_t ODFSBridgeImpl::GetType() const {
  return FSBridge::kOneDrive;
}

int64_t ODFSBridgeImpl::GetPartGranularity() const {
  return static_cast<int64_t>(ODFileHandle::kPartGranularity);
}

std::string ODFSBridgeImpl::MakeValidFileName(const std::string& name, size_t /*maxLength*/) const {
  std::string valid = name;
  for (char& c : valid) {
    // strchr also finds the terminating zero of its set, hence the separate test for a zero byte.
    // " a?b " becomes "_a_b_" with the two steps below.
    if (c != '\0' && strchr("#%*/:<>?\\|", c) != nullptr) c = '_';
  }
  if (valid.empty()) return valid;
  if (isspace(static_cast<unsigned char>(valid.front())) != 0) valid.front() = '_';
  if (isspace(static_cast<unsigned char>(valid.back())) != 0) valid.back() = '_';
  return valid;
}

// For the key "a/b/c" this creates "a", "a/b" and "a/b/c" in turn, as a parent has to exist before
// its child. Folders created before a failure stay. A key without components sends nothing and
// succeeds.
bool ODFSBridgeImpl::CreateDirectory(const std::string& path, ErrorInfo* error) const {
  const CloudPath cloudPath(path, false);
  const PathVector components = PathVector::FromString(cloudPath.GetKey(), '/');
  std::string prefix;
  for (const std::string_view component : components) {
    if (!prefix.empty()) prefix += '/';
    prefix += component;
    CloudPath folder = cloudPath;
    folder.SetKey(prefix);
    ODFolderHandle handle(folder.ToString());
    if (!handle.CreateItem(false, nullptr)) {
      if (error != nullptr) *error = handle.GetLastError();
      return false;
    }
  }
  return true;
}

bool ODFSBridgeImpl::MoveFile(const std::string& from, const std::string& to,
                              ErrorInfo* error) const {
  const CloudPath source(from, false);
  const CloudPath target(to, false);
  if (source.GetRoot().path != target.GetRoot().path) {
    // The request moves within the source's drive only.
    if (error != nullptr) {
      *error = ErrorInfo();
      error->system_error = EXDEV;
    }
    return false;
  }
  const PathVector components = PathVector::FromString(target.GetKey(), '/');
  // The drive's root has no name to move something to.
  if (components.IsEmpty()) {
    if (error != nullptr) {
      *error = ErrorInfo();
      error->system_error = EINVAL;
    }
    return false;
  }
  std::string parent = components.GetParentPath();
  // The missing parents are created before the move, and remain if the move then fails. A target
  // directly below the root has an empty parent path, which the request gets as "/".
  if (!parent.empty()) {
    CloudPath parentPath = target;
    parentPath.SetKey(parent);
    if (!CreateDirectory(parentPath.ToString(), error)) return false;
  } else {
    parent = "/";
  }
  auto request =
      std::make_shared<ODMoveDriveItemRequest>(source.GetKey(), parent, std::string(components.Back()));
  std::make_shared<ODConnection>(source)->Request(request);
  if (!request->result.IsError()) return true;
  if (error != nullptr) *error = request->result.error;
  return false;
}

std::shared_ptr<SyncHandle> ODFSBridgeImpl::CreateHandle(const std::string& path,
                                                         uint32_t entryType) const {
  switch (entryType) {
    case SyncHandle::kTypeFile:
    case SyncHandle::kTypeEmptyFile:
      return std::make_shared<ODFileHandle>(path);
    case SyncHandle::kTypeFolder:
      return std::make_shared<ODFolderHandle>(path);
    // Callers have to expect a null handle for types such as links.
    default:
      return nullptr;
  }
}

SyncFileInfo ODFSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<ODFileInfoImpl>(path, flags));
}

SyncFileInfo ODFSBridgeImpl::CreateChildFileInfo(const std::string& name,
                                                 const SyncFileInfo& parent) const {
  // Only the path is put together here; the child is described by its path, not by anything the
  // parent already knows.
  return CreateFileInfo(GetCanonicalPath(parent.GetPath(), false) + "/" + name, 0);
}

SyncFileInfo ODFSBridgeImpl::CreateChildFileInfo(const std::string& parentPath,
                                                 const ODDriveItem& entry) const {
  return SyncFileInfo(std::make_shared<ODFileInfoImpl>(parentPath, entry));
}

SyncFileInfo ODFSBridgeImpl::CreateListedFileInfo(const SyncFileInfo& parent,
                                                  const DirectoryEnum& listing) const {
  // The cast holds for listings made by CreateDirectoryEnum of this bridge. The listing must stand
  // on an item, because its native entry is the front of a queue that MoveNext pops.
  return CreateChildFileInfo(parent.GetPath(),
                             *static_cast<const ODDriveItem*>(listing->GetNativeEntry()));
}

SyncFileInfo ODFSBridgeImpl::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  return CreateFileInfo(handle->GetPath(), 0);
}

DirectoryEnum ODFSBridgeImpl::CreateDirectoryEnum(const std::string& path) const {
  DirectoryEnum listing;
  listing.Init(std::make_shared<ODDirectoryEnumImpl>(path));
  return listing;
}

DirectoryEnum ODFSBridgeImpl::CreateDirectoryEnum(const std::string& path,
                                                  uint32_t /*flags*/) const {
  return CreateDirectoryEnum(path);
}
