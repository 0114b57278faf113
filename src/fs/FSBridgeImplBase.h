#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"

struct ShareContext;

// A storage bridge: how the agent reaches the files of one kind of storage
// (the local file system, a cloud provider), held by shared pointer by
// everything of a folder. So far what adding a folder asks of it: its kind,
// whether it is a cloud storage, and its canonical and native path forms.
// A bridge keeps no state that changes after construction, so any thread uses
// it without a lock.
class FSBridgeImplBase {
 public:
  virtual ~FSBridgeImplBase() = default;

  // The bridge kind (FSBridge::Kind).
  virtual int32_t GetType() const { return 0; }
  virtual bool IsCloud() const { return false; }
  // The path in the storage's canonical form; with keepAsIs nothing is
  // resolved on the storage.
  virtual std::string GetCanonicalPath(const std::string& path, bool keepAsIs) const = 0;
  // The path in the storage's own form.
  virtual std::string ToNativePath(const std::string& path) const { return path; }
  // Whether a file's modification and creation times can be set. The bridge
  // of a storage that cannot be reached answers true.
  virtual bool SupportsSetFileTimes() const { return true; }
  // Whether the storage keeps entity tags, real folders and metadata records
  // of its own.
  virtual bool SupportsETags() const { return false; }
  virtual bool SupportsFolders() const { return true; }
  virtual bool SupportsFSMeta() const { return false; }
  // The longest path and the longest path component the storage takes.
  virtual uint32_t GetMaxPathLength() const { return 1024; }
  virtual uint32_t GetMaxPathComponentLength() const { return 255; }

  // The metadata object the storage keeps beside an entry's file, made from
  // the entry's fields; empty on a storage that keeps none (the base).
  virtual FSMeta CreateFSMetaForEntry(const FSMetaFields&, const ShareContext&) const {
    return FSMeta();
  }

  // What the storage knows of path now. The base answers for local storage.
  virtual SyncFileInfo CreateFileInfo(const std::string& path) const;
  // A closed handle of path for an entry of entryType (1 to 5); the base
  // makes local handles. None for another type.
  virtual std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                                   uint32_t entryType) const;
  // What the base's CreateHandle gives, for callers without a bridge.
  static std::shared_ptr<SyncHandle> CreateLocalHandle(const std::string& path, uint32_t entryType);
};
