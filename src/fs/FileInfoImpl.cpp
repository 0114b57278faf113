/*
 * Takes one stat record per query and answers from it. The constructors and Refresh fill the
 * record, through Query except for an open descriptor, and any failure puts its errno in the error
 * field. The type tests and IsExecutable require that field to be clear, while plain getters such
 * as size and times return the record as it stands.
 */
#include "fs/FileInfoImpl.h"

#include <cerrno>
#include <vector>

#include "fs/util/OsFile.h"
#include "fs/util/PosixUserNameCache.h"
#include "util/posix/ExtendedAttributes.h"

FileInfoImpl::FileInfoImpl(std::string path, uint32_t flags) : FileInfoImplBase(std::move(path)) {
  Query(flags, &status_);
}

FileInfoImpl::FileInfoImpl(std::string_view folder, const struct dirent& entry)
    : FileInfoImplBase(JoinChildPath(folder, entry.d_name)) {
  Query(0, &status_);
}

FileInfoImpl::FileInfoImpl(std::string path, int descriptor) : FileInfoImplBase(std::move(path)) {
  if (fstat(descriptor, &status_) != 0) {
    RecordError(errno);
    // Clears whatever the failed call may have left, so the getters return zeros.
    status_ = {};
  }
}

std::string FileInfoImpl::JoinChildPath(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  if (folder.empty() || folder == "/") {
    path += '/';
  } else if (folder == "\\") {
    path += '\\';
  } else {
    path += folder;
    path += folder[0] == '\\' ? '\\' : '/';
  }
  path += name;
  return path;
}

bool FileInfoImpl::Query(uint32_t flags, struct stat* record) {
  if ((flags & kFlagCopyFinalPath) != 0) finalPath_ = path_;
  // Filled locally first, so a failed stat during Refresh cannot damage the earlier record.
  struct stat status;
  if (OsFile::Stat(path_.c_str(), &status, (flags & kFlagFollowLinks) != 0) != 0) {
    RecordError(errno);
    return false;
  }
  *record = status;
  // An error left by an earlier query skips the link target and makes the result false, even
  // though the record has just been replaced. When links are followed, the mode is never that of a
  // link.
  if (IsValid() && S_ISLNK(status.st_mode)) ReadLinkTarget();
  return IsValid();
}

void FileInfoImpl::ReadLinkTarget() {
  int error = 0;
  linkTarget_ = OsFile::ReadLink(path_.c_str(), &error);
  if (error != 0) RecordError(error);
}

bool FileInfoImpl::Refresh(uint32_t flags) {
  return Query(flags, &status_);
}

bool FileInfoImpl::IsFile() const {
  return HasType(S_IFREG);
}

bool FileInfoImpl::IsDirectory() const {
  return HasType(S_IFDIR);
}

bool FileInfoImpl::IsSymlink() const {
  return HasType(S_IFLNK);
}

bool FileInfoImpl::IsExecutable() const {
  // Any one execute bit is enough, so a folder with search permission counts as well.
  return IsValid() && (status_.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

SyncFileId FileInfoImpl::GetFileId() const {
  return {static_cast<uint64_t>(status_.st_dev), static_cast<uint64_t>(status_.st_ino)};
}

FileChangeStamp FileInfoImpl::GetChangeStamp() const {
  FileChangeStamp stamp;
  stamp.size = status_.st_size;
  stamp.id = GetFileId();
  stamp.mtime = status_.st_mtim;
  stamp.ctime = status_.st_ctim;
  return stamp;
}

int64_t FileInfoImpl::GetDeviceId() const {
  if (path_.empty() || !IsValid()) return -1;
  return static_cast<int64_t>(status_.st_dev);
}

std::string FileInfoImpl::GetOwnerName() const {
  return PosixUserNameCache::Instance().GetUserName(status_.st_uid);
}

std::string FileInfoImpl::GetGroupName() const {
  return PosixUserNameCache::Instance().GetGroupName(status_.st_gid);
}

const std::string& FileInfoImpl::GetEtag() const {
  static const std::string none;
  return none;
}

bool FileInfoImpl::Exists() const {
  // Judged by the error alone: a path refused with EACCES exists, and so does an object that never
  // queried anything.
  return error_.system_error != ENOENT && error_.system_error != ENOTDIR;
}

bool FileInfoImpl::IsNotFound() const {
  return !Exists();
}

bool FileInfoImpl::ListStreams() {
  streams_.clear();
  std::vector<char> list(1024);
  ssize_t length;
  // Retries with 1024 more bytes while the list does not fit; any other error ends the listing
  // with no streams.
  while ((length = ListExtendedAttributes(path_.c_str(), list.data(), list.size())) < 0) {
    if (errno != ERANGE) {
      RecordError(errno);
      return false;
    }
    list.resize(list.size() + 1024);
  }
  for (size_t at = 0; at < static_cast<size_t>(length);) {
    const std::string name(list.data() + at);
    // Names lie end to end, each closed by a zero byte: user.a and user.bc take 15 bytes, and at
    // goes 0, 7, 15.
    at += name.size() + 1;
    // A null buffer of size 0 asks only for the value's length. An attribute that fails here is
    // left out without recording an error.
    const ssize_t size = GetExtendedAttribute(path_.c_str(), name.c_str(), nullptr, 0);
    if (size > 0) streams_.push_back({name, size});
  }
  return true;
}
