#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseTransferError.h"
#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "fs/InvalidatedKind.h"
#include "fs/util/PathVector.h"
#include "net/SyncDiscoveryStateListener.h"
#include "util/ByteVector.h"

class BaseTransfer;
class BencStreamWriter;
class BencodedDict;
class BencodedList;
class BaseFileEntryError;
class SyncFileEntry;
class SyncCoreListener;
class SyncPeer;
class TransferWarningInvalidatedFiles;

// What a folder or transfer job may do now and what is wrong with it: why it
// is paused or stopped, its upload and download switches, and its list of
// transfer errors and warnings, which reports merge into, the folder's own
// checks feed, the user ignores, the API lists and the core state file keeps
// (the persistent ones). Every change of the list reaches the transfer's
// listeners (OnTransferWarningAdded, ...Updated, ...Removed) while the object
// is active.
//
// Made by its transfer with std::make_shared and owned by it; the discovery
// holds it by weak reference. Core thread, or a thread that holds the
// CoreLock; reporters on other threads post to it (ErrorReporterMixin).
class FolderState : public ErrorHandler, public SyncDiscoveryStateListener {
 public:
  using ErrorList = std::deque<std::shared_ptr<BaseTransferError>>;
  using Position = ErrorList::iterator;

  // Pause reasons; the transfer may use further bits.
  static constexpr uint32_t kPausedGlobal = 0x1;
  static constexpr uint32_t kPausedByUser = 0x2;
  static constexpr uint32_t kPausedByTag = 0x4;
  // Stop reasons.
  static constexpr uint32_t kStoppedGlobal = 0x1;
  static constexpr uint32_t kStoppedByUser = 0x2;
  // Any reason at all.
  static constexpr uint32_t kAnyReason = 0xFFFFFFFFu;
  static constexpr uint64_t kDefaultEntriesLimit = 100;
  // The error scope of per-file download errors.
  static constexpr int32_t kScopeFileEntry = 8;
  // The record kind whose file-system error shows as a folder error.
  static constexpr uint32_t kFSErrorAsFolderError = 8;

  // transfer is the owner; every event goes over its listener list.
  explicit FolderState(BaseTransfer* transfer);
  // The owner is being destroyed: holders that outlive it find no transfer
  // (reports are dropped, nothing is told).
  void DetachTransfer() { transfer_ = nullptr; }
  ~FolderState() override = default;
  FolderState(const FolderState&) = delete;
  FolderState& operator=(const FolderState&) = delete;

  // ---- Reasons and switches
  // The transfer's first run state: started, and the agent-wide pause and
  // stop reasons added; clears nothing.
  void SetInitialState(bool pausedGlobal, bool stoppedGlobal);
  // Set once the transfer was initialised or loaded; until then it counts as
  // stopped.
  bool IsStarted() const { return started_; }
  void AddPauseReasons(uint32_t bits) { pauseReasons_ |= bits; }
  void RemovePauseReasons(uint32_t bits) { pauseReasons_ &= ~bits; }
  void AddStopReasons(uint32_t bits) { stopReasons_ |= bits; }
  void RemoveStopReasons(uint32_t bits) { stopReasons_ &= ~bits; }
  // Any of the bits is set.
  bool IsPausedBy(uint32_t bits) const { return (pauseReasons_ & bits) != 0; }
  bool IsStoppedBy(uint32_t bits) const { return (stopReasons_ & bits) != 0; }
  void SetMergeWhilePaused(bool value) { mergeWhilePaused_ = value; }
  bool IsMergeWhilePaused() const { return mergeWhilePaused_; }
  void SetUploadPaused(bool paused) { uploadPaused_ = paused; }
  void SetDownloadPaused(bool paused) { downloadPaused_ = paused; }
  bool IsUploadPaused() const { return uploadPaused_; }
  bool IsDownloadPaused() const { return downloadPaused_; }
  // The folder's allow_files_download and allow_files_upload switches, off.
  void SetDownloadForbidden(bool forbidden) { downloadForbidden_ = forbidden; }
  void SetUploadForbidden(bool forbidden) { uploadForbidden_ = forbidden; }
  bool IsDownloadForbidden() const { return downloadForbidden_; }
  bool IsUploadForbidden() const { return uploadForbidden_; }
  // No critical error, no reason, the switch on and not forbidden.
  bool CanDownload() const;
  // As CanDownload, but a disk without free space (scope 3) still lets the
  // folder send.
  bool CanUpload() const;
  bool HasCriticalError() const;
  void SetLastTreeHash(const ByteVector& hash) { lastTreeHash_ = hash; }
  const ByteVector& GetLastTreeHash() const { return lastTreeHash_; }

  // ---- Saved form and status
  // "paused", "stopped", "mergeWhilePaused" and "errors" (the persistent
  // objects), in that order, into the transfer's open record.
  void Save(BencStreamWriter& writer) const;
  // The keys Save writes (and the older "stopped_by_user"); the other keys of
  // the record are the transfer's.
  void Load(const BencodedDict& saved);
  // The reasons and switches as integers 0 or 1, and the shown errors'
  // scopes and codes; for the transfer's log line.
  BencodedDict& GetStatus(BencodedDict& status) const;

  // ---- Queries
  // The newest error that is not ignored, or null.
  std::shared_ptr<BaseTransferError> GetLastError() const;
  // GetLastError as a value; the empty value when there is none.
  ErrorInfo GetLastErrorInfo() const;
  // The errors that are not ignored, in list order.
  ErrorList GetErrors() const;
  ErrorList GetCriticalErrors() const;
  SYNC_ERROR GetErrorCodeOfScope(int32_t scope) const override;
  std::shared_ptr<BaseTransferError> FindErrorById(uint64_t id) const;
  // The first warning of the type, or the end of the list.
  Position FindWarningOfType(int32_t warningType);
  bool HasWarningOfType(int32_t warningType) const;
  // A read-only folder keeps local changes its peers do not have: an active
  // invalidated-files warning the user has not ignored.
  bool KeepsLocalChanges() const;
  // Files the folder cannot write: an active warning of permissions,
  // writing, putting a download in place or creating a file.
  bool HoldsUnwritableFiles() const;
  // The per-file download error of the kind shown by a scope-8 error.
  std::shared_ptr<BaseFileEntryError> FindFileEntryError(int32_t kind) const;
  // The scope-8 errors; all false leaves out the ignored ones.
  ErrorList GetFileEntryErrors(bool all) const;
  // Some scope-8 error already holds every file of error.
  bool IsFileErrorReported(const BaseFileEntryError& error) const;
  const ErrorList& GetErrorList() const { return errors_; }
  uint64_t GetEntriesLimit() const { return entriesLimit_; }

  // ---- List operations
  // Drops a duplicate, merges into a listed object, or adds.
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override;
  // Appends, unless refused during the shutdown of a cloud folder.
  void AddError(const std::shared_ptr<BaseTransferError>& error);
  // error changed in place: logged, and announced while active.
  void UpdateError(const std::shared_ptr<BaseTransferError>& error);
  // The position after the removed object.
  Position RemoveError(Position position);
  void ClearError(int32_t scope, SYNC_ERROR code) override;
  void ClearTransferErrors(int32_t scope) override { ClearErrorsOfScope(scope); }
  void ClearErrorsOfScope(int32_t scope);
  void RemoveErrorsIf(const ErrorPredicate& predicate) override;
  // The most entries (files) an object lists; new objects get it too.
  void SetEntriesLimit(uint64_t limit);
  // The user ignores the warning with the id; then every type's ignored
  // warnings are folded into one.
  void IgnoreWarning(uint64_t id);
  void MergeIgnoredWarnings(int32_t warningType);
  void MergeAllIgnoredWarnings();

  // ---- The API's forms
  // The errors that are not ignored, one dictionary each.
  void SerializeErrors(BencodedList& list) const;
  // The warnings, after dropping those that hold nothing any more.
  void SerializeWarnings(BencodedList& list, bool includeIgnored, bool withData, uint64_t maxSize);
  void SerializeWarning(BencodedDict& dict, uint64_t id, bool withData, uint64_t maxSize) const;
  // Part of the tree of the invalidated-files warning with the id; false with
  // "error" SE_NO_WARNING when the id names no such warning.
  bool GetInvalidatedFilesTree(BencodedDict& dict, uint64_t id, bool fullTree,
                               const std::string& path, uint64_t start, uint64_t count) const;

  // ---- Warnings the folder raises itself
  void AddConflictWarning(const SyncFileEntry* entry);
  // The edit made here of the file at path lost to a peer's later edit, and
  // the version from here went to archivedPath (relative to the folder).
  void AddLostEditWarning(const PathVector& path, const std::string& archivedPath,
                          const std::string& deletedWhy);
  void AddConflictFileNameWarning(const SyncFileEntry* entry, const std::string& name);
  // True when the entry's path is now listed in a warning that is not
  // ignored.
  bool AddFileModifiedWarning(const SyncFileEntry& entry);
  void AddInvalidUnicodeWarning(const PathVector& path);
  // A cloud service throttles the folder's requests.
  void ReportThrottled();
  // Keeps one clock-difference warning per peer in step with its last error.
  void UpdatePeerTimeDiffWarning(const std::shared_ptr<SyncPeer>& peer);
  // The known hosts ("host:port") that have not answered for a while: the
  // folder's one warning of them, gone when the list is empty.
  void UpdateSilentKnownHostsWarning(std::vector<std::string> hosts);

  // ---- Warnings of the entries' file-system error records
  // Brings every file warning class in line with the entry's records.
  void UpdateFileWarnings(SyncFileEntry* entry);

  // ---- Invalidated files
  // The entry's invalidated flag was set or cleared.
  void UpdateInvalidatedFiles(const SyncFileEntry* entry,
                              InvalidatedKind kind = InvalidatedKind::kChanged);
  // Moves the path (with what is below it) from the warning with the id to
  // the ignored invalidated-files warning; false when nothing moved.
  bool IgnoreInvalidatedFilesPath(uint64_t warningId, const std::string& path);

  // ---- Trackers and rechecks
  // Drops the tracker warning once it holds nothing.
  void RecheckTrackerWarning();
  void OnTrackerError(const TrackerAddress& tracker, const TrackerErrors& errors);
  void OnTrackerPeers(const TrackerAddress& tracker, uint64_t count) override;
  void ClearTrackerError(const TrackerAddress& tracker);
  // Every active object checked against the folder, fully.
  void RecheckErrors();
  // Once a second: activates objects whose delay has passed, and every
  // recheck_errors_interval seconds checks the active ones.
  void Tick();

  // The discovery's names for the tracker operations.
  void ClearTrackerErrors() override { RecheckTrackerWarning(); }
  void OnTrackerStatus(const TrackerAddress& tracker, const TrackerErrors& errors) override {
    OnTrackerError(tracker, errors);
  }

 private:
  // An added object of the agent being shut down in a cloud folder is
  // dropped; true when error is refused (and logged).
  bool RefusedDuringShutdown(const BaseTransferError& error) const;
  // A cluster version error gets its fixed text with the group's name.
  void RewriteClusterResizeError(std::shared_ptr<BaseTransferError>& error) const;
  // Fires OnTransferWarningAdded, ...Updated or ...Removed for error.
  void Fire(void (SyncCoreListener::*event)(BaseTransfer*, const std::shared_ptr<BaseError>&),
            const std::shared_ptr<BaseTransferError>& error) const;
  void Log(const char* what, const BaseTransferError& error) const;
  // Refresh of an active object: removed on 0, announced on 2; the position
  // after it.
  Position RecheckAt(Position position, bool recheck);
  // The warning of the type that takes path: the first one not ignored, or
  // a new one; null when an ignored one already lists path.
  template <class Warning>
  std::shared_ptr<Warning> FileWarningFor(const PathVector& path);
  // Lists the entry's path in a warning of the class when the entry holds a
  // record of the kind, and takes it out of the class's warnings otherwise.
  template <class Warning>
  void UpdateFileWarning(const SyncFileEntry& entry, uint32_t kind);
  // The first stored error of the entry's records that carries an error.
  ErrorInfo FirstStoredError(const SyncFileEntry& entry) const;

  int64_t lastRecheck_ = 0;
  BaseTransfer* transfer_;
  uint32_t stopReasons_ = 0;
  uint32_t pauseReasons_ = 0;
  bool started_ = false;
  bool mergeWhilePaused_ = false;
  bool uploadPaused_ = false;
  bool downloadPaused_ = false;
  bool downloadForbidden_ = false;
  bool uploadForbidden_ = false;
  ErrorList errors_;
  ByteVector lastTreeHash_;
  uint64_t entriesLimit_ = kDefaultEntriesLimit;
};
