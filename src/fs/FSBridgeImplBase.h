#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/DirectoryEnum.h"
#include "fs/FSBridgeOptions.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileId.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"

class AsyncIO;
class SyncFolderNotify;
class SyncFolderNotifyCallback;
struct ShareContext;

// A storage bridge: how the agent reaches the files of one kind of storage
// (a local file system, a cloud provider), held by shared pointer by
// everything of a folder (FSBridge). It answers what the storage can do and
// its path limits, gives paths their canonical and native forms, and makes
// the handles, file information and folder listings of the storage; failures
// go into the ErrorInfo a caller gives or into the object made.
//
// The operations below are in the interface's fixed order; the body here is
// what a bridge that does not override one answers, and the pure ones every
// bridge answers for itself. A bridge keeps no state that changes after
// construction, so any thread uses it without a lock. A size or count of -1
// means no limit.
class FSBridgeImplBase {
 public:
  virtual ~FSBridgeImplBase() = default;

  // The bridge kind (FSBridge::Kind).
  virtual int32_t GetType() const { return 0; }
  // The name of the file system that holds path.
  virtual std::string GetFileSystemName(const std::string& path) const = 0;
  // The folder's option flags; no bridge of this platform uses them.
  virtual void SetOptions(const FSBridgeOptions&) {}
  virtual bool QueryReservedFlag() const { return false; }
  virtual bool IsCloud() const { return false; }
  virtual bool IsCaseSensitive() const = 0;
  virtual bool IsObjectStorage() const { return false; }
  // Whether folders are objects of their own on the storage.
  virtual bool SupportsFolders() const { return true; }
  virtual bool SupportsSymlinks() const { return false; }
  virtual bool SupportsFollowSymlinks() const { return SupportsSymlinks(); }
  // Whether the storage keeps entity tags.
  virtual bool SupportsETags() const { return false; }
  virtual bool IsWritableStorage() const { return true; }
  // Callers ask this before GetPathByFileId.
  virtual bool SupportsPathByFileId() const { return true; }
  virtual bool SupportsFinalPathByHandle() const { return true; }
  virtual bool SupportsAcl() const { return true; }
  // Named streams beside a file's content.
  virtual bool SupportsStreams() const { return true; }
  // Callers ask this before MoveFile.
  virtual bool SupportsRename() const { return true; }
  // Metadata records of its own beside each object, and whether the agent
  // may write them.
  virtual bool SupportsFSMeta() const { return false; }
  virtual bool SupportsFSMetaWrite() const { return false; }
  virtual bool UsesMultipartUpload() const { return false; }
  virtual bool IsLocalStorage() const { return true; }
  virtual bool RequiresWriteAggregation() const { return false; }
  virtual bool RequiresPreallocation() const { return false; }
  // Whether a file's modification and creation times can be set.
  virtual bool SupportsSetFileTimes() const { return true; }
  // Whether an entry keeps its file id across changes and renames.
  virtual bool HasStableFileIds() const { return true; }
  virtual bool SupportsUploadSession() const { return true; }
  // Whether a read may ask for whole 4096-byte pages past the end of a file
  // (it still transfers only the bytes there are).
  virtual bool SupportsPageRoundedReads() const { return true; }
  // Bounds of one part of an upload, and of the parts of one upload.
  virtual int64_t GetMinPartSize() const { return 1; }
  virtual int64_t GetMaxPartSize() const { return -1; }
  virtual int64_t GetMaxPartsCount() const { return -1; }
  // Every part of an upload but the last is a multiple of this (1: any
  // length).
  virtual int64_t GetPartGranularity() const { return 1; }
  virtual char GetPathSeparator() const { return '/'; }
  // Whether the path limits count UTF-8 characters rather than bytes.
  virtual bool MeasuresPathInUtf8() const { return false; }
  // The longest path and path component the storage takes, and the most
  // separators a path may hold (callers clamp -1 to 16,777,216).
  virtual int32_t GetMaxPathLength() const = 0;
  virtual int32_t GetMaxPathComponentLength() const = 0;
  virtual int32_t GetMaxPathDepth() const = 0;
  // name fitted to maxLength bytes the way the storage takes it.
  virtual std::string MakeValidFileName(const std::string& name, size_t maxLength) const = 0;
  // The path in the storage's canonical form; with keepAsIs nothing is
  // resolved on the storage.
  virtual std::string GetCanonicalPath(const std::string& path, bool keepAsIs) const = 0;
  // Every missing folder above path (path itself not); false on failure,
  // with the failure in *error when given. The same for path itself and the
  // folders above it.
  virtual bool CreateParentDirectories(const std::string& path, ErrorInfo* error) const = 0;
  virtual bool CreateDirectory(const std::string& path, ErrorInfo* error) const = 0;
  // From the path's file information (query flags 0): IsFile and IsDirectory
  // answer false when it holds an error; IsNotFound reads it regardless.
  virtual bool IsFile(const std::string& path) const;
  virtual bool IsDirectory(const std::string& path) const;
  virtual bool IsNotFound(const std::string& path) const;
  // A folder is empty when it holds nothing but hidden entries.
  virtual bool IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const = 0;
  virtual std::string GetPathByFileId(const std::string& path, const SyncFileId& id) const = 0;
  virtual bool MoveFile(const std::string& from, const std::string& to, ErrorInfo* error) const = 0;
  // The path in the storage's own form, and back.
  virtual std::string ToNativePath(const std::string& path) const { return path; }
  virtual std::string FromNativePath(const std::string& path) const { return path; }
  // A closed handle of path for an entry of entryType (SyncHandle's types 1
  // to 5); none for another type, which comes from stored or listed data.
  virtual std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                                   uint32_t entryType) const = 0;
  // A closed handle whose reads and writes complete through target; none
  // where the storage has no such handles.
  virtual std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string& path,
                                                            AsyncIO* target) const = 0;
  // What the storage knows of path now, queried with the file-information
  // flags; of the entry name inside parent's folder; of an open handle.
  virtual SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const = 0;
  virtual SyncFileInfo CreateChildFileInfo(const std::string& name,
                                           const SyncFileInfo& parent) const = 0;
  // Of the current entry of listing, a listing of parent's folder, as the
  // listing gives it: no request of its own where the listing holds the
  // entry's attributes. An object store's listing holds no metadata, so its
  // answer has none (GetFSMeta is empty) and the object's time is the
  // store's own. The rest read the entry as CreateChildFileInfo does.
  virtual SyncFileInfo CreateListedFileInfo(const SyncFileInfo& parent,
                                            const DirectoryEnum& listing) const;
  virtual SyncFileInfo CreateFileInfoFromHandle(
      const std::shared_ptr<SyncHandle>& handle) const = 0;
  // A listing of the folder; the second form drops the query flags unless
  // the storage lists with them.
  virtual DirectoryEnum CreateDirectoryEnum(const std::string& path) const = 0;
  virtual DirectoryEnum CreateDirectoryEnum(const std::string& path, uint32_t flags) const;
  // No storage of this platform reports changes: folders are scanned.
  virtual SyncFolderNotify* CreateFolderNotify(const std::string& path,
                                               SyncFolderNotifyCallback* callback) const;
  // An empty metadata object of the storage, and one made from an entry's
  // fields; empty (no mapper) on a storage that keeps none.
  virtual FSMeta CreateFSMeta() const { return FSMeta(); }
  virtual FSMeta CreateFSMetaForEntry(const FSMetaFields&, const ShareContext&) const {
    return FSMeta();
  }

  // What the local bridge's CreateHandle gives, for callers without a bridge.
  static std::shared_ptr<SyncHandle> CreateLocalHandle(const std::string& path, uint32_t entryType);
};
