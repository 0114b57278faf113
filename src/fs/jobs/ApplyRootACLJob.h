#pragma once

#include "core/ErrorInfo.h"
#include "fs/AclMap.h"

class SyncFilesController;

// The writing side of the root ACL file "root_acl_entry" in a folder's
// preferences folder: the root's ACLs of the kinds the storage does not
// apply itself, which ScanRootACLJob reads back.
class ApplyRootACLJob {
 public:
  // Writes the file as one bencoded dictionary whose "acls" list holds the
  // dictionary of every ACL of acls the share's POSIX ACL mode does not
  // apply natively; readable and writable by the agent's user alone. What
  // stood at the path before is replaced, never written through.
  // Nothing for a folder without a path. Disk thread.
  static ErrorInfo WriteRootAclFile(SyncFilesController& controller, const AclMap& acls);
};
