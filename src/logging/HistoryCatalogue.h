#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/SyncLogController.h"

// What the event queue copies of a transfer when it queues an event.
struct HistoryTransfer {
  int64_t id = 0;
  // 0: a sync folder.
  int kind = 0;
  // 3: a script-only transfer job.
  int jobType = 0;
  std::string name;
  int64_t dateAdded = 0;
};

// Codes of the errors the history names.
constexpr int64_t kSeFsNoFolder = 1000000000100;
constexpr int64_t kSeFsNoPermissions = 1000000000101;
constexpr int64_t kSeFsNotMountedFolder = 1000000000103;
constexpr int64_t kSeMcExcessiveTimeDiff = 1000000000300;

// Per-file error kinds.
constexpr uint32_t kErrorLockBusy = 1;
constexpr uint32_t kErrorLockPermissions = 2;
constexpr uint32_t kErrorWriteAcl = 3;
constexpr uint32_t kErrorReadAcl = 4;
constexpr uint32_t kErrorSetModificationTime = 5;
constexpr uint32_t kErrorInvalidFilename = 6;
constexpr uint32_t kErrorConflictFilename = 7;
constexpr uint32_t kErrorFindOwnerGroupAcl = 11;
constexpr uint32_t kErrorExcessiveFutureModifyTime = 0x80000002;

// Which core events become history entries, and with which text, type and
// attachments. Each function takes the plain values its event carries and
// gives the entry, or nothing when the event makes none; texts come from the
// string table in force now. Peer names come from
// SyncLogController::GetPeerName, which the caller asks.
class HistoryCatalogue {
 public:
  // Names longer than this are cut for the "truncated" conflict text.
  static constexpr size_t kShortNameBytes = 20;

  static std::optional<HistoryEntry> SocketBufferTooSmall(std::string_view bufferName,
                                                          std::string_view detail);
  // status: HTTP-style, 200 when none.
  static std::optional<HistoryEntry> TransferError(const HistoryTransfer& transfer,
                                                   int64_t syncError, int systemError, int status,
                                                   std::string_view message);
  static std::optional<HistoryEntry> TransferScriptStarted(const HistoryTransfer& transfer,
                                                           std::string_view command);
  static std::optional<HistoryEntry> TransferCommandFinished(const HistoryTransfer& transfer,
                                                             std::string_view command,
                                                             int exitCode);
  // errorWasActive: the core already had this error when the event was
  // queued. allowedDifferenceSeconds: the allowed clock difference between
  // agents.
  static std::optional<HistoryEntry> PeerError(const HistoryTransfer& transfer, const PeerId& peer,
                                               std::string_view displayName, int64_t syncError,
                                               bool errorWasActive,
                                               int64_t allowedDifferenceSeconds);
  static std::optional<HistoryEntry> PeerStatChanged(const HistoryTransfer& transfer,
                                                     std::string_view reportedName);
  // peerName: GetPeerName(peer, true).
  static std::optional<HistoryEntry> RemoteFileAdded(const HistoryTransfer& transfer,
                                                     const PeerId& peer, std::string_view peerName,
                                                     std::string_view path);
  static std::optional<HistoryEntry> RemoteFileDeleted(const HistoryTransfer& transfer,
                                                       const PeerId& peer,
                                                       std::string_view peerName,
                                                       std::string_view path, int64_t entryTime);
  static std::optional<HistoryEntry> RemoteFileChanged(const HistoryTransfer& transfer,
                                                       const PeerId& peer,
                                                       std::string_view peerName,
                                                       std::string_view path, bool wasFile,
                                                       bool isFile);
  static std::optional<HistoryEntry> LocalFileAdded(const HistoryTransfer& transfer,
                                                    std::string_view path);
  static std::optional<HistoryEntry> LocalFileDeleted(const HistoryTransfer& transfer,
                                                      std::string_view path);
  static std::optional<HistoryEntry> LocalFileUpdated(const HistoryTransfer& transfer,
                                                      std::string_view path);
  static std::optional<HistoryEntry> FileDeletedNotSynced(const HistoryTransfer& transfer,
                                                          std::string_view path);
  static std::optional<HistoryEntry> FileRenamed(std::string_view oldPath,
                                                 std::string_view newPath);
  // ownerName: GetPeerName(owner, false).
  static std::optional<HistoryEntry> FileDownloadCompleted(const HistoryTransfer& transfer,
                                                           std::string_view path,
                                                           std::string_view ownerName);
  static std::optional<HistoryEntry> FileConflict(const HistoryTransfer& transfer,
                                                  std::string_view name, std::string_view diskName);
  // An edit made here lost to the later edit the peer made; the version
  // from here went to archivedPath (relative to the folder) or, where that
  // is empty, was deleted for the reason deletedWhy gives.
  static std::optional<HistoryEntry> LocalEditLost(const HistoryTransfer& transfer,
                                                   std::string_view path,
                                                   std::string_view archivedPath,
                                                   std::string_view peerName,
                                                   std::string_view deletedWhy);
  // hasFsError: the entry holds a file-system error record of any kind.
  static std::optional<HistoryEntry> FileError(const HistoryTransfer& transfer,
                                               std::string_view name, uint32_t errorKind,
                                               bool isPathError, bool hasFsError);
  // alreadyListed: the folder's state listed the failure when it was queued.
  static std::optional<HistoryEntry> FileDownloadFailed(const HistoryTransfer& transfer,
                                                        std::string_view path,
                                                        std::string_view failure,
                                                        bool alreadyListed);
  // The question asked before a failed download is queued.
  static bool WantsDownloadFailure(bool alreadyListed) { return !alreadyListed; }
  static std::optional<HistoryEntry> FileTooBig(const HistoryTransfer& transfer,
                                                std::string_view name);
  // isSound: the entry's integrity check with the folder's context passed.
  static std::optional<HistoryEntry> FileAccessError(const HistoryTransfer& transfer,
                                                     std::string_view name, bool isFile,
                                                     bool isSound);
};
