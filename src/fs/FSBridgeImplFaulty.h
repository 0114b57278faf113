#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FSBridgeImplBase.h"

// The bridge of a storage that cannot be used: put in place of a folder's
// bridge on request, so that every file access of the folder fails without
// touching a disk. Operations that take an ErrorInfo leave the invalid-file-
// name error in it; file information carries EINVAL; handles never open;
// the root is a folder with nothing in it. It reports the local kind (0).
// No data: any thread.
class FSBridgeImplFaulty final : public FSBridgeImplBase {
 public:
  using FSBridgeImplBase::CreateDirectoryEnum;

  std::string GetFileSystemName(const std::string&) const override { return "FaultyFS"; }
  bool IsCaseSensitive() const override { return false; }
  int32_t GetMaxPathLength() const override { return 1024; }
  int32_t GetMaxPathComponentLength() const override { return 255; }
  int32_t GetMaxPathDepth() const override { return 1024; }
  std::string MakeValidFileName(const std::string& name, size_t) const override { return name; }
  std::string GetCanonicalPath(const std::string& path, bool) const override { return path; }
  bool CreateParentDirectories(const std::string&, ErrorInfo* error) const override;
  bool CreateDirectory(const std::string&, ErrorInfo* error) const override;
  bool IsFile(const std::string&) const override { return true; }
  bool IsDirectory(const std::string&) const override { return true; }
  bool IsNotFound(const std::string&) const override { return false; }
  bool IsDirectoryEmpty(const std::string&, ErrorInfo* error) const override;
  std::string GetPathByFileId(const std::string&, const SyncFileId&) const override { return {}; }
  bool MoveFile(const std::string&, const std::string&, ErrorInfo* error) const override;
  // A BadFileHandle of the path, whatever the type.
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, uint32_t) const override;
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string& path,
                                                    AsyncIO*) const override;
  SyncFileInfo CreateFileInfo(const std::string&, uint32_t = 0) const override;
  SyncFileInfo CreateChildFileInfo(const std::string&, const SyncFileInfo&) const override;
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>&) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string&) const override { return {}; }

  // What the operations that take an ErrorInfo leave in it.
  static ErrorInfo GetFaultyStorageError() { return ErrorInfo(SE_FS_INVALID_FILENAME); }
};
