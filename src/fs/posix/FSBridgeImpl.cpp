/*
 * Carries out the storage bridge's operations by handing them to the local file helpers and
 * putting their results into the bridge's form. Operations that create or move something return a
 * bool and leave the system's error number in the caller's ErrorInfo, mostly through Fail. The
 * factory methods build handles, file information and listings from a path or a handle.
 */
#include "fs/posix/FSBridgeImpl.h"

#include <cerrno>
#include <utility>

#include "fs/FileInfoImpl.h"
#include "fs/util/AsyncFileHandle.h"
#include "fs/util/FileUtil.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/linux/MountInfo.h"
#include "util/posix/PosixUtil.h"

namespace {

// The system error of a failed call into the caller's error, when it gave one.
bool Fail(ErrorInfo* error, int systemError) {
  // Only system_error is written, so other fields of the caller's ErrorInfo keep what they held.
  if (error != nullptr) error->system_error = systemError;
  // The constant false lets callers write "call || Fail(error, errno)": errno is read only once
  // the call has failed, before anything else can overwrite it.
  return false;
}

}  // namespace

// rootHold_ is built from the member rootPath_, since the parameter has been moved from by then.
// This relies on rootPath_ being declared before rootHold_ in the class.
FSBridgeImpl::FSBridgeImpl(std::string rootPath, const FSBridgeOptions&)
    : rootPath_(std::move(rootPath)), rootHold_(rootPath_) {}

std::string FSBridgeImpl::GetFileSystemName(const std::string& path) const {
  std::string name;
  if (GetFileSystemTypeOfPath(path, name)) return name;
  LogAlways("Error while getting filesystem type. errno=%d", errno);
  return "UNKNOWN";
}

std::string FSBridgeImpl::MakeValidFileName(const std::string& name, size_t maxLength) const {
  return FileUtil::MakeValidFileName(name, maxLength, 0);
}

std::string FSBridgeImpl::GetCanonicalPath(const std::string& path, bool keepAsIs) const {
  return CanonicalLocalPath(path, keepAsIs);
}

bool FSBridgeImpl::CreateParentDirectories(const std::string& path, ErrorInfo* error) const {
  return CreateDirectories(path.c_str()) || Fail(error, errno);
}

bool FSBridgeImpl::CreateDirectory(const std::string& path, ErrorInfo* error) const {
  return OsFile::CreateDirectories(path) || Fail(error, errno);
}

bool FSBridgeImpl::IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const {
  int systemError = 0;
  const bool empty = OsFile::IsDirectoryEmpty(path.c_str(), &systemError);
  // Unlike Fail, this writes on every outcome, so a 0 replaces a code left by an earlier call.
  if (error != nullptr) error->system_error = systemError;
  return empty;
}

std::string FSBridgeImpl::GetPathByFileId(const std::string&, const SyncFileId&) const {
  return std::string();
}

bool FSBridgeImpl::MoveFile(const std::string& from, const std::string& to,
                            ErrorInfo* error) const {
  const int result = OsFile::RenameNoReplace(from.c_str(), to.c_str());
  if (result == 0) return true;
  // EEXIST arrives as the result itself and is passed on whatever errno holds; for another
  // non-zero result the reason is taken from errno.
  return Fail(error, result == EEXIST ? EEXIST : errno);
}

std::shared_ptr<SyncHandle> FSBridgeImpl::CreateHandle(const std::string& path,
                                                       uint32_t entryType) const {
  return CreateLocalHandle(path, entryType);
}

std::shared_ptr<SyncHandle> FSBridgeImpl::CreateAsyncFileHandle(const std::string& path,
                                                                AsyncIO* target) const {
  return std::make_shared<AsyncFileHandle>(path, target);
}

SyncFileInfo FSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo::CreateLocal(path, flags);
}

SyncFileInfo FSBridgeImpl::CreateChildFileInfo(const std::string& name,
                                               const SyncFileInfo& parent) const {
  return SyncFileInfo::CreateLocal(FileInfoImpl::JoinChildPath(parent.GetPath(), name), 0);
}

SyncFileInfo FSBridgeImpl::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  return SyncFileInfo::CreateFromHandle(handle);
}

DirectoryEnum FSBridgeImpl::CreateDirectoryEnum(const std::string& path) const {
  DirectoryEnum listing;
  listing.OpenLocal(path, 0);
  return listing;
}
