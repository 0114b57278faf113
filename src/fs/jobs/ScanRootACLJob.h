#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/AclMap.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/IndexingJob.h"

class SyncFileEntry;

// Compares the ACLs of a folder's root on disk with the tree's root ACL
// pseudo-entry ("root_acl_entry" under the root) and, when they differ or the
// pseudo-entry is missing, records a new version of it (folders that may
// change) or, in a read-only folder that overwrites changes, marks it for a
// disk operation. The ACLs of kinds the storage does not keep itself come
// from the root ACL file "root_acl_entry" in the preferences folder.
//
// The root ACL file is outside input: it is taken only when it is a regular
// file (no link) owned by the agent's user that nobody else may write, and
// each of its ACLs must be valid for the folder; anything else is logged and
// left out, so that a local user cannot give the folder access rights that
// travel to its peers.
//
// Threads: made, stepped and completed on the core thread; Perform on a disk
// thread of the folder's drive, where it reads only its own fields, the
// share, the storage and its detached copy of the pseudo-entry.
class ScanRootACLJob : public IndexingJob {
 public:
  ScanRootACLJob(SyncFilesController& controller, const ScanContext& context,
                 const std::string& path);

  std::string GetDescription() const override { return path_; }
  const char* GetName() const override { return "ScanRootACLJob"; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using IndexingJob::Complete;
  FCPriority GetPriority() const override { return context_.GetPriority(); }
  int32_t GetNextStep(SyncFilesController& controller) override;

  // Reads the root ACL file of the controller's preferences folder into
  // acls: the ACLs the share's POSIX ACL mode does not apply natively, by
  // kind (a later one of a kind wins). True when it gave any. Disk thread.
  static bool ReadRootAclFile(SyncFilesController& controller, AclMap& acls);

  // The largest root ACL file read: one byte less than the buffer.
  static constexpr size_t kReadBufferSize = 4096;

 private:
  // 0 read-write, 1 read-only, 2 read-write virtual, 3 read-only virtual,
  // 4 mobile backup.
  static int32_t AccessKind(const SyncFilesController& controller);
  // Whether the open file may be trusted: the file the path names (not a
  // link), regular, owned by the agent's user and writable by nobody else.
  static bool IsTrustedFile(SyncFilesController& controller, const std::string& path,
                            const std::shared_ptr<SyncHandle>& handle);
  bool IsAborted() const;
  const std::string& ScannedPath(const SyncFilesController& controller) const;
  void LogPerformOnSync(SyncFilesController& controller);
  void CompleteReadOnly(SyncFilesController& controller);
  void AddNewVersion(SyncFilesController& controller);

  FileEntryWeakPtr rootAclEntry_;
  std::unique_ptr<SyncFileEntry> entrySnapshot_;
  SyncFileInfo rootInfo_;
  AclMap fileAcls_;
  bool notPresent_ = false;
  bool updated_ = false;
  std::string path_;
  ScanContext context_;
};
