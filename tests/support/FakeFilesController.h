#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/TempFolder.h"

// Records what a files controller tells its listener, one text per call:
// "<operation>:<relative path or value>". The count of invalidated files is
// read from the controller when it is told of a change.
class RecordingFilesListener : public FilesControllerListenerStub {
 public:
  explicit RecordingFilesListener(const SyncFilesController& controller)
      : controller_(controller) {}

  void OnFileProgress(SyncFileEntry* file, uint32_t previous) override;
  void OnEntryToAnnounce(SyncFileEntry* entry) override;
  void OnFileInvalidated(SyncFileEntry* entry, InvalidatedKind kind) override;
  void OnEntryErrorsChanged(SyncFileEntry* entry) override;
  void OnInvalidatedFileCountChanged() override;
  void OnSizeChanged(SyncFileEntry* entry, bool selected) override;
  void FindOwnerPeer(SyncFileEntry* entry) override;
  void OnFileDeletedNotSynced(SyncFileEntry* entry) override;
  void OnLocalFileAdded(SyncFileEntry* entry) override;
  void OnFileEntryChanged(SyncFileEntry* entry, uint32_t oldState, uint32_t newState) override;
  void OnLocalFileUpdated(SyncFileEntry* entry) override;
  void OnLocalFileDeleted(SyncFileEntry* entry) override;

  // How many notices start with prefix.
  size_t Count(const std::string& prefix) const;

  std::vector<std::string> notices;

 private:
  const SyncFilesController& controller_;
};

// A files controller that records, instead of making them, the jobs of
// other parts it is asked for: "<kind>:<relative path>" with kind "new"
// (QueueNewEntryJob), "scan" (a folder scan, ":front" added when queued at
// the head) or "streams" (QueueReadStreamsJob). Any thread.
class RecordingFilesController : public SyncFilesController {
 public:
  using SyncFilesController::SyncFilesController;

  void QueueNewEntryJob(const FSEvent& event, uint32_t entryType,
                        const ScanContext& context) override;
  void QueueScanFolderJob(const std::string& path, const ScanContext& context,
                          const QueueJobParams& params) override;
  void QueueScanFolderJob(SyncFileEntry* entry, const std::string& path, const ScanContext& context,
                          const QueueJobParams& params) override;
  void QueueReadStreamsJob(const FSEvent& event, const ScanContext& context) override;
  // With recordChecks, event checks and full-indexing checks are kept as
  // "check:<path as given>" and "index:<relative path>" instead of queued.
  bool QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventCheckParams& params) override;
  void QueueFullIndexCheck(SyncFileEntry* entry) override;

  std::vector<std::string> Requests() const;
  void ClearRequests();
  // The context of the last folder scan asked for.
  ScanContext LastScanContext() const;

  bool recordChecks = false;

 private:
  void Record(std::string request);

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  ScanContext lastScanContext_;
};

// A files controller for strategy tests: a folder in a temporary folder, its
// share (this agent is 20 'A' bytes, another agent 20 'B' bytes) with a
// read-write or read-only key, a settings level of its own, the recording
// listener, and helpers that put entries into its tree and build the
// records scans hand the strategies.
class FakeFilesController {
 public:
  struct Options {
    bool writeAccess = true;
    bool selective = false;
    bool atomic = false;
    uint8_t clusterRole = 0;
    bool syncDeletions = true;
    // The controller is a RecordingFilesController, or the virtual kind.
    bool recording = false;
    bool virtualKind = false;
    // A recording controller that also keeps its event and indexing checks.
    bool recordChecks = false;
    // Queued jobs run once the controller is put on pools; without it the
    // root stays locked and they wait in their lists.
    bool runJobs = false;
  };
  FakeFilesController() : FakeFilesController(Options()) {}
  explicit FakeFilesController(const Options& options);
  // Runs what its torrents' ends queued for the core thread while the
  // listener still lives, when no core thread runs to take it, and leaves the
  // controller, which such work may keep alive, reporting to no one.
  ~FakeFilesController();

  SyncFilesController& Controller() { return *controller_; }
  const std::shared_ptr<SyncFilesController>& Shared() const { return controller_; }
  // With Options::recording.
  RecordingFilesController& Recording() {
    return static_cast<RecordingFilesController&>(*controller_);
  }
  ShareContext& Share() { return *share_; }
  const TempFolder& Folder() const { return folder_; }
  RecordingFilesListener& Listener() { return listener_; }
  void Set(TransferSettings::Key key, const char* text);
  // A new key with or without write access (the same folder).
  void SetWriteAccess(bool writeAccess);
  // Makes and installs the strategy as at first configuration.
  FilesControllerStrategy& Install();
  FilesControllerStrategy& Strategy() { return *controller_->strategy; }

  // A created entry of the folder's tree at path (folders on the way are
  // made), owned by the other agent, selected for download. A file of size
  // 0 is an empty file; a file has a 20-byte hash of fill and present
  // pieces when onDisk.
  SyncFileEntry* AddFile(const std::string& path, uint64_t size, int64_t mtime, char fill = 'h',
                         bool onDisk = true);
  SyncFileEntry* AddFolder(const std::string& path);
  SyncFileEntry* AddStream(SyncFileEntry* file, const std::string& name);
  SyncFileEntry* Find(const std::string& path) { return controller_->FindEntry(path); }
  // The other agent's owner index.
  uint32_t OtherOwner() const { return otherOwner_; }

  // Writes bytes to path in the folder with that modification time.
  void WriteFile(const std::string& path, const std::string& bytes, int64_t mtime);
  // The record a scan makes for path as it is on disk now: the detached
  // entry (type, size, times; hash of fill when fill is not 0) and the
  // tree's entry there.
  NewEntryRecord Record(const std::string& path, char fill = 0);
  SyncFileInfo Info(const std::string& path) const;

  // The class names of the queued jobs (waiting in the lists, class 5 first,
  // then deferred), and how many there are of one class.
  std::vector<std::string> JobNames() const;
  size_t CountJobs(const std::string& name) const;

 private:
  static std::shared_ptr<SyncFilesController> MakeController(const Options& options);
  SyncFileEntry* Insert(const SyncFileEntry& detached);

  TempFolder folder_;
  std::shared_ptr<TransferSettings> root_;
  std::shared_ptr<ShareContext> share_;
  std::shared_ptr<SyncFilesController> controller_;
  RecordingFilesListener listener_{*controller_};
  uint32_t otherOwner_ = 0;
  uint64_t nextInode_ = 1000;
};
