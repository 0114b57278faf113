#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fs/FileInfoImplBase.h"

// The local file system's answer to what is at a path: one stat, lstat or
// fstat when it is made (and readlink for a symbolic link), after which every
// question is answered from the stored record without touching the disk;
// only ListStreams reads the disk again (the user extended attributes). A
// failed query leaves the record zero and its errno in the error field. One
// thread at a time; owner and group names come from the process-wide cache.
class FileInfoImpl : public FileInfoImplBase {
 public:
  // Query flags; other bits concern other storages.
  static constexpr uint32_t kFlagCopyFinalPath = 0x08;
  // stat instead of lstat: a symbolic link reports what it points to.
  static constexpr uint32_t kFlagFollowLinks = 0x40;

  // Nothing queried: no path, no error, not a file, folder or link.
  FileInfoImpl() = default;
  FileInfoImpl(std::string path, uint32_t flags);
  // The entry name of a folder's listing, examined with lstat.
  FileInfoImpl(std::string_view folder, const struct dirent& entry);
  // fstat of an open descriptor of path; a link's target is never read.
  FileInfoImpl(std::string path, int descriptor);

  // The folder path joined with an entry name: "/" + name for "" and "/";
  // "\" + name after "\"; "\" between a longer folder starting with "\" and
  // the name; otherwise "/" between them, also after a trailing "/" (so the
  // child "a" of "/data/" is "/data//a").
  static std::string JoinChildPath(std::string_view folder, std::string_view name);

  const struct stat* GetNativeStat() const override { return &status_; }
  bool IsFile() const override;
  bool IsDirectory() const override;
  bool IsSymlink() const override;
  bool IsExecutable() const override;
  int64_t GetSize() const override { return status_.st_size; }
  SyncFileId GetFileId() const override;
  int64_t GetMTime() const override { return status_.st_mtim.tv_sec; }
  // The file system's birth time is not used: -1.
  int64_t GetCreationTime() const override { return -1; }
  int64_t GetATime() const override { return status_.st_atim.tv_sec; }
  int64_t GetDeviceId() const override;
  // From the record as the system gave it, with its nanoseconds.
  FileChangeStamp GetChangeStamp() const override;
  uint32_t GetUid() const override { return status_.st_uid; }
  uint32_t GetGid() const override { return status_.st_gid; }
  std::string GetOwnerName() const override;
  std::string GetGroupName() const override;
  uint32_t GetPermissions() const override { return status_.st_mode & 0777; }
  const std::string& GetEtag() const override;
  // Queries the path again. An error of an earlier query stays recorded; a
  // failed stat keeps the earlier record.
  bool Refresh(uint32_t flags) override;
  // Anything but ENOENT and ENOTDIR: a path that cannot be examined exists.
  bool Exists() const override;
  bool IsNotFound() const override;
  // Streams are the user extended attributes with a value of one byte or
  // more; true also when there are none.
  bool ListStreams() override;
  bool PrepareAcl(bool) override { return true; }

 private:
  bool IsValid() const { return !error_.IsError(); }
  bool HasType(mode_t type) const { return IsValid() && (status_.st_mode & S_IFMT) == type; }
  // stat or lstat of the path into record, then the link target; false when
  // the stat failed (record left as it was).
  bool Query(uint32_t flags, struct stat* record);
  void ReadLinkTarget();
  void RecordError(int error) { error_.system_error = error; }

  struct stat status_ {};
};
