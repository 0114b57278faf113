#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryJob.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/TempFolder.h"

// What the folder's listener heard, beside the recording listener's
// notices: "skipped:<path>:<reason>", "failed:<path>", "error:<path>:<kind>".
class IndexingListener : public RecordingFilesListener {
 public:
  using RecordingFilesListener::RecordingFilesListener;
  // FlatListener and the tests' own listeners derive from it and are
  // destroyed through it.
  virtual ~IndexingListener() = default;
  void OnFileSkipped(const std::string& path, const std::string& reason) override;
  void OnOperationFailed(const std::string& path, const ErrorInfo& error) override;
  bool OnFileError(SyncFileEntry* entry, uint32_t kind) override;
};

// A read-write folder in a temporary folder, its files controller on real
// pools (ControllerOnPools) with a signing key, the local bridge, the
// read-write strategy, a folder database that is never opened (its queued
// rows stay readable), the recording listener and the agent-wide indexing
// services the full-file indexer needs. Tests act on the controller through
// OnCore; every job must have ended before the object goes.
class IndexingFolder {
 public:
  IndexingFolder();
  // The same around the controller make gives (a subclass that takes over
  // some of the controller's jobs), made once the agent's services exist.
  explicit IndexingFolder(const std::function<std::shared_ptr<SyncFilesController>()>& make);
  // Over a folder of the caller's (which outlives it) instead of its own:
  // a later object over the same folder is the folder's next start.
  explicit IndexingFolder(const std::string& root);
  ~IndexingFolder();
  IndexingFolder(const IndexingFolder&) = delete;
  IndexingFolder& operator=(const IndexingFolder&) = delete;

  ControllerOnPools& Pools() { return pools_; }
  SyncFilesController& Controller() { return pools_.Controller(); }
  const TempFolder& Folder() const { return folder_; }
  // The folder the controller keeps: Folder() unless another was given.
  const std::string& Root() const { return root_; }
  // Read on the core thread or while the controller is idle.
  std::vector<std::string> Notices();
  bool OnCore(std::function<void()> fn) { return pools_.OnCore(std::move(fn)); }
  void Set(TransferSettings::Key key, const char* text);

  // Writes size bytes of a fixed pseudo-random pattern (seed) to name; the
  // modification time is set when not -1. The full path.
  std::string WriteFile(const std::string& name, uint64_t size, uint32_t seed,
                        int64_t mtime = -1) const;
  // The event a scan makes for relative as it is on disk now, with the
  // tree's entries. Core thread.
  FSEvent EventFor(const std::string& relative);
  // Queues a NewEntryJob for relative with the default scan context; the
  // second form on the core thread.
  void QueueNewEntry(const std::string& relative);
  void QueueNewEntryOnCore(const std::string& relative);
  bool WaitIdle() { return pools_.WaitIdle(); }

 private:
  struct Services {
    Services();
    ~Services();
  };

  void Init();

  Services services_;
  TempFolder folder_;
  std::string root_ = folder_.Path();
  ControllerOnPools pools_;
  std::unique_ptr<IndexingListener> listener_;
};

// The hex SHA-1 digests of the file's pieces as `split -b <pieceSize>` and
// `sha1sum` give them, in order.
std::vector<std::string> ToolPieceDigests(const std::string& path, uint64_t pieceSize);
// The hex SHA-1 of the concatenated binary piece digests.
std::string ToolFileHash(const std::vector<std::string>& pieces);
