#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/posix/FSBridgeImpl.h"

// The local bridge for folders on FAT volumes (kind 6): the POSIX bridge
// whose file information and file handles report exposed sizes and times
// for the paths of fs_fat_patterns (FATExposeCache), and whose file ids do
// not survive changes. Immutable; any thread.
class FATFSBridgeImpl final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  using FSBridgeImplBase::CreateDirectoryEnum;

  int32_t GetType() const override { return 6; }
  bool HasStableFileIds() const override { return false; }
  bool SupportsPageRoundedReads() const override { return false; }
  // Files and empty files get a FATFileHandle; the other types the POSIX
  // bridge's handles.
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override;
  // A FATAsyncFileHandle: the same size and time answers as FATFileHandle.
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string& path,
                                                    AsyncIO* target) const override;
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override;
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override;
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>& handle) const override;
};
