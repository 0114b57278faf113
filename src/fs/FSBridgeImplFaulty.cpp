/*
 * Refuses whatever would have to reach the storage, in three fixed shapes: false with an
 * ErrorInfo, file information that holds an error, and a BadFileHandle built with EINVAL. No
 * argument changes the outcome; a path is only passed on to the handle.
 */
#include "fs/FSBridgeImplFaulty.h"

#include <cerrno>

#include "fs/util/BadFileHandle.h"

namespace {

// A null error is allowed, and the caller then has only the false to go by. For IsDirectoryEmpty
// that false also reads as "not empty", so the two differ only through *error.
bool Fail(ErrorInfo* error) {
  if (error != nullptr) *error = FSBridgeImplFaulty::GetFaultyStorageError();
  return false;
}

// The base class would derive false for IsFile and IsDirectory from this error; the bridge
// overrides both to answer true without coming here.
SyncFileInfo FailedInfo() {
  SyncFileInfo info = SyncFileInfo::CreateEmpty();
  info.SetError(ErrorInfo::FromSystemError(EINVAL));
  return info;
}

}  // namespace

bool FSBridgeImplFaulty::CreateParentDirectories(const std::string&, ErrorInfo* error) const {
  return Fail(error);
}

bool FSBridgeImplFaulty::CreateDirectory(const std::string&, ErrorInfo* error) const {
  return Fail(error);
}

bool FSBridgeImplFaulty::IsDirectoryEmpty(const std::string&, ErrorInfo* error) const {
  return Fail(error);
}

bool FSBridgeImplFaulty::MoveFile(const std::string&, const std::string&, ErrorInfo* error) const {
  return Fail(error);
}

std::shared_ptr<SyncHandle> FSBridgeImplFaulty::CreateHandle(const std::string& path,
                                                             uint32_t) const {
  return std::make_shared<BadFileHandle>(path, EINVAL);
}

std::shared_ptr<SyncHandle> FSBridgeImplFaulty::CreateAsyncFileHandle(const std::string& path,
                                                                      AsyncIO*) const {
  return std::make_shared<BadFileHandle>(path, EINVAL);
}

SyncFileInfo FSBridgeImplFaulty::CreateFileInfo(const std::string&, uint32_t) const {
  return FailedInfo();
}

SyncFileInfo FSBridgeImplFaulty::CreateChildFileInfo(const std::string&,
                                                     const SyncFileInfo&) const {
  return FailedInfo();
}

SyncFileInfo FSBridgeImplFaulty::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>&) const {
  return FailedInfo();
}
