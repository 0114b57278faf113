#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "transfer/SyncFolder.h"
#include "util/ByteVector.h"

class RunContext;

// The folder through which the scripted command processor sends and receives
// files: a sync folder of kind 1 ("folder_type" 1 in its record) that
// remembers its last tree hash and tells whether it has settled enough to
// report it. Core thread.
class MarlundCpuSyncFolder : public SyncFolder {
 public:
  // A new, unregistered folder over the run context.
  static std::unique_ptr<MarlundCpuSyncFolder> Create(const std::shared_ptr<RunContext>& runContext,
                                                      ErrorInfo& error);
  explicit MarlundCpuSyncFolder(const std::shared_ptr<RunContext>& runContext);
  ~MarlundCpuSyncFolder() override;

  // Empty until a getter below succeeded; not stored, so empty after a
  // restart.
  const ByteVector& GetLastTreeHash() const { return lastTreeHash_; }
  // The entry tree's root hash, kept as the last one.
  const ByteVector& RefreshTreeHash();
  // The refreshed hash once the folder has been indexed; std::runtime_error
  // "busy indexing folder" before (also while no scan ever started).
  ByteVector GetTreeHashForSend();
  // The refreshed hash once nothing is being received; std::runtime_error
  // "busy receiving data" before.
  ByteVector GetTreeHashForReceive();
  // Full on-disk paths of the selected non-empty files that still lack
  // pieces, in depth-first order.
  std::vector<std::string> GetMissingFiles() const;
  bool IsPeerDownloading();
  // A selected file still waits for pieces.
  bool HasPendingDownloads() const;
  // No peer holds a file of the folder queued or in flight: the file that
  // just landed may have been the last. Cheap, unlike the walk above.
  bool IsDownloadQueueEmpty();

 private:
  // The tree's hash while it is settled; false while it is still being
  // computed (a stale tree reports a marker, not its hash).
  bool ReadTreeHash(ByteVector& hash) const;

  ByteVector lastTreeHash_;
};
