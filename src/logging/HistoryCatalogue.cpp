#include "logging/HistoryCatalogue.h"

#include <string>
#include <utility>

#include "lang/LocalizedStrings.h"
#include "util/FormatArgs.h"
#include "util/string/Utf8.h"

namespace {

HistoryEntry Make(std::string message, int32_t type, const HistoryTransfer* transfer) {
  HistoryEntry entry;
  entry.message = std::move(message);
  entry.type = type;
  if (transfer != nullptr) entry.folder = SyncEvent::FolderHolder{transfer->id, transfer->name};
  return entry;
}

HistoryEntry MakeWithPeer(std::string message, int32_t type, const HistoryTransfer& transfer,
                          const PeerId& peer, std::string_view peerName) {
  HistoryEntry entry = Make(std::move(message), type, &transfer);
  entry.peer = SyncEvent::PeerHolder{peer, std::string(peerName)};
  return entry;
}

// The string table's text of id formatted with the arguments.
template <typename... Args>
std::string Text(int id, Args... args) {
  std::string out;
  FormatString(out, GetLocalizedString(id), args...);
  return out;
}

// "<name> in '<folder>' ..." texts: the name as a counted string.
std::string NameInFolderText(int id, std::string_view name, const HistoryTransfer& transfer) {
  return Text(id, &name, transfer.name.c_str());
}

std::string Copy(std::string_view text) {
  return std::string(text);
}

}  // namespace

std::optional<HistoryEntry> HistoryCatalogue::SocketBufferTooSmall(std::string_view bufferName,
                                                                   std::string_view detail) {
  std::string message;
  FormatString(message,
               "The Quorvex Agent requires the %s OS socket buffer to be increased for faster "
               "syncing\n",
               Copy(bufferName).c_str());
  message.append(detail);
  return Make(std::move(message), kSyncEventWarning, nullptr);
}

std::optional<HistoryEntry> HistoryCatalogue::TransferError(const HistoryTransfer& transfer,
                                                            int64_t syncError, int systemError,
                                                            int status, std::string_view message) {
  const char* folder = transfer.name.c_str();
  std::string text;
  if (syncError == kSeFsNoPermissions) {
    text = Text(88, folder);
  } else if (syncError == kSeFsNoFolder) {
    text = Text(85, folder);
  } else if (syncError == kSeFsNotMountedFolder) {
    text = Text(81, folder);
  } else if (syncError == 0 && systemError == 0 && status >= 200 && status <= 299) {
    return std::nullopt;
  } else {
    FormatString(text, "%s. %s", Text(32, folder).c_str(), Copy(message).c_str());
  }
  if (text.empty()) return std::nullopt;
  return Make(std::move(text), kSyncEventError, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::TransferScriptStarted(const HistoryTransfer& transfer,
                                                                    std::string_view command) {
  std::string text = transfer.jobType == 3 ? Text(103) : Text(104, Copy(command).c_str());
  return Make(std::move(text), kSyncEventNotice, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::TransferCommandFinished(
    const HistoryTransfer& transfer, std::string_view command, int exitCode) {
  std::string text =
      transfer.jobType == 3 ? Text(46, exitCode) : Text(47, exitCode, Copy(command).c_str());
  return Make(std::move(text), kSyncEventNotice, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::PeerError(const HistoryTransfer& transfer,
                                                        const PeerId& peer,
                                                        std::string_view displayName,
                                                        int64_t syncError, bool errorWasActive,
                                                        int64_t allowedDifferenceSeconds) {
  if (syncError != kSeMcExcessiveTimeDiff || errorWasActive) return std::nullopt;
  const int minutes = static_cast<int>(allowedDifferenceSeconds / 60);
  return MakeWithPeer(Text(55, transfer.name.c_str(), Copy(displayName).c_str(), minutes),
                      kSyncEventError, transfer, peer, displayName);
}

std::optional<HistoryEntry> HistoryCatalogue::PeerStatChanged(const HistoryTransfer& transfer,
                                                              std::string_view reportedName) {
  return Make(Text(45, Copy(reportedName).c_str()), kSyncEventNotice, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::RemoteFileAdded(const HistoryTransfer& transfer,
                                                              const PeerId& peer,
                                                              std::string_view peerName,
                                                              std::string_view path) {
  if (transfer.kind != 0) return std::nullopt;
  return MakeWithPeer(Text(106, Copy(peerName).c_str(), Copy(path).c_str()), kSyncEventFileActivity,
                      transfer, peer, peerName);
}

std::optional<HistoryEntry> HistoryCatalogue::RemoteFileDeleted(const HistoryTransfer& transfer,
                                                                const PeerId& peer,
                                                                std::string_view peerName,
                                                                std::string_view path,
                                                                int64_t entryTime) {
  if (transfer.kind != 0 || entryTime <= transfer.dateAdded) return std::nullopt;
  return MakeWithPeer(Text(107, Copy(peerName).c_str(), Copy(path).c_str()), kSyncEventFileActivity,
                      transfer, peer, peerName);
}

std::optional<HistoryEntry> HistoryCatalogue::RemoteFileChanged(const HistoryTransfer& transfer,
                                                                const PeerId& peer,
                                                                std::string_view peerName,
                                                                std::string_view path, bool wasFile,
                                                                bool isFile) {
  if (!wasFile && !isFile) return std::nullopt;
  return MakeWithPeer(Text(108, Copy(peerName).c_str(), Copy(path).c_str()), kSyncEventFileActivity,
                      transfer, peer, peerName);
}

std::optional<HistoryEntry> HistoryCatalogue::LocalFileAdded(const HistoryTransfer& transfer,
                                                             std::string_view path) {
  return Make(Text(17, Copy(path).c_str()), kSyncEventFileActivity, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::LocalFileDeleted(const HistoryTransfer& transfer,
                                                               std::string_view path) {
  return Make(Text(94, Copy(path).c_str()), kSyncEventFileActivity, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::LocalFileUpdated(const HistoryTransfer& transfer,
                                                               std::string_view path) {
  return Make(Text(112, Copy(path).c_str()), kSyncEventFileActivity, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileDeletedNotSynced(const HistoryTransfer& transfer,
                                                                   std::string_view path) {
  return Make(Text(33, Copy(path).c_str()), kSyncEventFileActivity, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileRenamed(std::string_view oldPath,
                                                          std::string_view newPath) {
  return Make(Text(95, Copy(oldPath).c_str(), Copy(newPath).c_str()), kSyncEventFileActivity,
              nullptr);
}

std::optional<HistoryEntry> HistoryCatalogue::FileDownloadCompleted(const HistoryTransfer& transfer,
                                                                    std::string_view path,
                                                                    std::string_view ownerName) {
  return Make(Text(44, Copy(path).c_str(), Copy(ownerName).c_str()), kSyncEventFileActivity,
              &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileConflict(const HistoryTransfer& transfer,
                                                           std::string_view name,
                                                           std::string_view diskName) {
  std::string text;
  if (diskName.size() < name.size()) {
    std::string shortName(name);
    if (shortName.size() > kShortNameBytes) {
      // A cut inside a character would leave text that is not UTF-8.
      shortName.resize(kShortNameBytes);
      TrimIncompleteUtf8(shortName);
      shortName += "...";
    }
    text = Text(62, shortName.c_str(), transfer.name.c_str());
  } else if (diskName.size() == name.size()) {
    text = NameInFolderText(57, name, transfer);
  } else {
    text = Text(56, &name, Copy(diskName).c_str(), transfer.name.c_str());
  }
  return Make(std::move(text), kSyncEventWarning, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::LocalEditLost(const HistoryTransfer& transfer,
                                                            std::string_view path,
                                                            std::string_view archivedPath,
                                                            std::string_view peerName,
                                                            std::string_view deletedWhy) {
  std::string text;
  if (archivedPath.empty()) {
    FormatString(text,
                 "%s was edited here and by %s: the later edit from %s was kept, and the version "
                 "from here was deleted: %s",
                 Copy(path).c_str(), Copy(peerName).c_str(), Copy(peerName).c_str(),
                 Copy(deletedWhy).c_str());
  } else {
    FormatString(text,
                 "%s was edited here and by %s: the later edit from %s was kept, and the version "
                 "from here was moved to %s",
                 Copy(path).c_str(), Copy(peerName).c_str(), Copy(peerName).c_str(),
                 Copy(archivedPath).c_str());
  }
  return Make(std::move(text), kSyncEventWarning, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileError(const HistoryTransfer& transfer,
                                                        std::string_view name, uint32_t errorKind,
                                                        bool isPathError, bool hasFsError) {
  if (isPathError || !hasFsError) return std::nullopt;
  std::string text;
  switch (errorKind) {
    case kErrorLockBusy:
      text = NameInFolderText(58, name, transfer);
      break;
    case kErrorLockPermissions:
      text = NameInFolderText(63, name, transfer);
      break;
    case kErrorWriteAcl:
      text = Text(59, &name, transfer.name.c_str(), GetLocalizedString(92));
      break;
    case kErrorReadAcl:
      text = NameInFolderText(52, name, transfer);
      break;
    case kErrorSetModificationTime:
      text = NameInFolderText(53, name, transfer);
      break;
    case kErrorInvalidFilename:
      text = NameInFolderText(60, name, transfer);
      break;
    case kErrorConflictFilename:
      text = NameInFolderText(54, name, transfer);
      break;
    case kErrorFindOwnerGroupAcl:
      text = NameInFolderText(51, name, transfer);
      break;
    case kErrorExcessiveFutureModifyTime:
      FormatString(text,
                   "File '%s' in '%s' will be re-downloaded to the destination Agent, because its "
                   "modification timestamp has a future date",
                   Copy(name).c_str(), transfer.name.c_str());
      break;
    default:
      return std::nullopt;
  }
  return Make(std::move(text), kSyncEventWarning, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileDownloadFailed(const HistoryTransfer& transfer,
                                                                 std::string_view path,
                                                                 std::string_view failure,
                                                                 bool alreadyListed) {
  if (alreadyListed) return std::nullopt;
  return Make(Text(37, Copy(path).c_str(), Copy(failure).c_str()), kSyncEventError, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileTooBig(const HistoryTransfer& transfer,
                                                         std::string_view name) {
  return Make(NameInFolderText(64, name, transfer), kSyncEventWarning, &transfer);
}

std::optional<HistoryEntry> HistoryCatalogue::FileAccessError(const HistoryTransfer& transfer,
                                                              std::string_view name, bool isFile,
                                                              bool isSound) {
  if (!isFile || !isSound) return std::nullopt;
  return Make(Text(61, Copy(name).c_str(), transfer.name.c_str()), kSyncEventError, &transfer);
}
