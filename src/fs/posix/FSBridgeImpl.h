#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FSBridgeImplBase.h"
#include "util/linux/FolderRoots.h"

// The storage bridge of a local POSIX file system (kind 0): local path
// rules (1024-byte paths, 255-byte components, no depth limit, case
// sensitive, byte lengths), the local handles, stat-based file information
// and readdir listings. While it lives its root is held open (FolderRoots),
// so that every file call beneath the root reaches it through the root's
// descriptor with no link followed, whichever handle or job makes the call.
// Immutable after construction; any thread.
class FSBridgeImpl : public FSBridgeImplBase {
 public:
  // The options are not kept: no local storage uses them.
  explicit FSBridgeImpl(std::string rootPath = {}, const FSBridgeOptions& options = {});

  using FSBridgeImplBase::CreateDirectoryEnum;

  // The mount's type as the system names it ("ext4", "tmpfs"); "UNKNOWN",
  // logged, when the path cannot be examined.
  std::string GetFileSystemName(const std::string& path) const override;
  bool IsCaseSensitive() const override { return true; }
  bool SupportsSymlinks() const override { return true; }
  bool SupportsPathByFileId() const override { return false; }
  int32_t GetMaxPathLength() const override { return 1024; }
  int32_t GetMaxPathComponentLength() const override { return 255; }
  int32_t GetMaxPathDepth() const override { return -1; }
  // Nothing is replaced; a long name is cut keeping its extension.
  std::string MakeValidFileName(const std::string& name, size_t maxLength) const override;
  // Runs of "/" made one and trailing ones dropped ("/" stays), then, unless
  // keepAsIs, resolved by the system (RealPath); a path that resolves to
  // nothing comes back as given.
  std::string GetCanonicalPath(const std::string& path, bool keepAsIs) const override;
  // Mode 0777 less the creation mask; errno goes into *error. A cloud path
  // is left alone (true).
  bool CreateParentDirectories(const std::string& path, ErrorInfo* error) const override;
  bool CreateDirectory(const std::string& path, ErrorInfo* error) const override;
  // Hidden entries do not count; errno of the listing goes into *error (0
  // after a clean read).
  bool IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const override;
  // The system offers no look-up by file id: "".
  std::string GetPathByFileId(const std::string& path, const SyncFileId& id) const override;
  // A rename that never replaces what is at to (EEXIST).
  bool MoveFile(const std::string& from, const std::string& to, ErrorInfo* error) const override;
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override;
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string& path,
                                                    AsyncIO* target) const override;
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override;
  // The child is examined with lstat.
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override;
  // fstat of the handle's descriptor (EBADF for a closed handle).
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>& handle) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override;

  const std::string& GetRootPath() const { return rootPath_; }

 private:
  const std::string rootPath_;
  const FolderRootHold rootHold_;
};

// The local bridge under its own kind (8), for folders whose owner chose a
// bridge without change notification; no local bridge has one.
class FSBridgeImplNoInotify final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;

  int32_t GetType() const override { return 8; }
};
