// The history records the reporter makes from the core's event queue, one
// hook per queued event kind. The per-file problems and fixes are in
// HistoryReporterFileProblems.cpp.
#include <cinttypes>

#include "core/CoreClock.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSize.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "net/Transport.h"
#include "net/util/NetworkInterfaces.h"
#include "orx/HistoryReporter.h"
#include "shared-locks/SLResolvedUser.h"
#include "util/FormatArgs.h"
#include "util/JsonSerializer.h"
#include "util/TimeBase.h"

namespace {

using Level = HistoryEvent;

constexpr uint64_t kCategoryGeneral = 1;
constexpr uint64_t kCategoryNetwork = 2;
constexpr uint64_t kCategoryWork = 4;
// A transfer job that only runs scripts.
constexpr int32_t kScriptOnlyJob = 3;
constexpr int32_t kStateCompleted = 14;
constexpr int32_t kWarningInvalidatedFiles = 9;

std::string Format(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  char buffer[512];
  size_t length = 0;
  char* made = VFormatToBufferOrNew(buffer, sizeof(buffer), format, &length, args);
  va_end(args);
  text.assign(made, length);
  if (made != buffer) free(made);
  return text;
}

std::string AddressText(const SockAddr& address, bool withPort) {
  return Format(withPort ? "%A" : "%a", &address);
}

void WriteSize(JsonSerializer& writer, const char* key, uint64_t files, uint64_t size) {
  writer.WriteString(key).BeginObject();
  writer.WriteString("files").WriteInt64(static_cast<int64_t>(files));
  writer.WriteString("size").WriteInt64(static_cast<int64_t>(size));
  writer.EndObject();
}

void WriteCounter(JsonSerializer& writer, const char* key, const TransferSize::Counter& counter) {
  WriteSize(writer, key, static_cast<uint64_t>(std::max(counter.GetFiles(), 0)),
            counter.GetSize());
}

// "total", "local" and, when the selected and on-disk file counts differ,
// "queue": what is selected but not on disk yet, never below 0.
void WriteTransferSizes(JsonSerializer& writer, const TransferSize& size) {
  WriteCounter(writer, "total", size.TotalFolderSize());
  const TransferSize::Counter& local = size.CurrentSizeOnDisk();
  const TransferSize::Counter& selected = size.SelectedSizeOnPeer();
  WriteCounter(writer, "local", local);
  if (selected.GetFiles() != local.GetFiles()) {
    const int64_t files = static_cast<int64_t>(selected.GetFiles()) - local.GetFiles();
    const uint64_t bytes = selected.GetSize() > local.GetSize()
                               ? selected.GetSize() - local.GetSize()
                               : 0;
    WriteSize(writer, "queue", files > 0 ? static_cast<uint64_t>(files) : 0, bytes);
  }
}

void WritePeerPayload(JsonSerializer& writer, const HistoryReporter::PeerInfo* peer,
                      const SockAddr& address, int32_t transport) {
  writer.WriteString("addr").WriteString(AddressText(address, true));
  writer.WriteString("transport")
      .WriteString(TransportToString(static_cast<TRANSPORT>(transport)));
  const uint32_t version = peer != nullptr ? peer->version : 0;
  writer.WriteString("v").WriteString(
      Format("%d.%d.%d", static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
             static_cast<int>(version & 0xFF)));
}

std::string PeerName(const HistoryReporter::PeerInfo* peer) {
  return peer != nullptr ? peer->name : std::string();
}

// A mask of the lock's access bits as letters, "0" for none.
std::string AccessLetters(uint32_t mask) {
  std::string text;
  if ((mask & 1) != 0) text += 'R';
  if ((mask & 2) != 0) text += 'W';
  if ((mask & 4) != 0) text += 'D';
  return text.empty() ? "0" : text;
}

// The file events: which record each hook makes through the file builder.
enum class MessageForm : uint8_t {
  kDefault,
  kPath,
  kNamePath,
};

struct FileEventRow {
  int32_t hook;
  int32_t type;
  int32_t level;
  uint64_t code;
  const char* state;
  MessageForm form;
  const char* format;
};

constexpr FileEventRow kFileEventRows[] = {
    {26, 33, Level::kFileEvent, 1, "Added", MessageForm::kDefault, nullptr},
    {27, 35, Level::kFileEvent, 1, "Deleted", MessageForm::kDefault, nullptr},
    {29, 32, Level::kFileEvent, 1, "Added", MessageForm::kDefault, nullptr},
    {30, 34, Level::kFileEvent, 1, "Deleted", MessageForm::kDefault, nullptr},
    {31, 36, Level::kFileEvent, 1, "Updated", MessageForm::kDefault, nullptr},
    {32, 63, Level::kTrace, 1, "Non-synced deleted", MessageForm::kPath,
     "Deleted file %s. Deletion won't be synced to other Agents"},
    {34, 92, Level::kFileEvent, 1, "Archived", MessageForm::kDefault, nullptr},
    {35, 38, Level::kFileEvent, 1, "Downloaded", MessageForm::kDefault, nullptr},
    {36, 39, Level::kError, 0, "Conflict", MessageForm::kNamePath,
     "Conflict file created for \"%s\" (\"%s\")"},
    {37, 40, Level::kError, 0, "Modified", MessageForm::kPath, "File \"%s\" is modified"},
    {40, 41, Level::kError, SE_FS_TOO_BIG_FILE, "Too big", MessageForm::kPath,
     "Cannot download \"%s\": it exceeds size limitations of filesystem"},
    {41, 42, Level::kError, 0, "Invalidated", MessageForm::kPath,
     "File \"%s\" was %s on Read-Only agent, it won't be synced"},
};

const FileEventRow* FindFileRow(int32_t hook) {
  for (const FileEventRow& row : kFileEventRows) {
    if (row.hook == hook) return &row;
  }
  return nullptr;
}

std::string FileRowMessage(const FileEventRow& row, const SyncFileEntry& entry) {
  switch (row.form) {
    case MessageForm::kPath:
      return Format(row.format, entry.GetRelativeDiskPath().c_str());
    case MessageForm::kNamePath:
      return Format(row.format, entry.GetName().c_str(), entry.GetRelativeDiskPath().c_str());
    case MessageForm::kDefault:
      break;
  }
  return std::string();
}

}  // namespace

void HistoryReporter::ReportFileRow(int32_t hook, const TransferInfo* transfer,
                                    const SyncFileEntry& entry) {
  const FileEventRow* row = FindFileRow(hook);
  if (row == nullptr || transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  ReportFileEntryEvent(FileRowMessage(*row, entry), row->state, row->type, row->level, row->code,
                       entry, *transfer, writer);
}

// ---- Agent events

void HistoryReporter::OnSyncCoreStarted() {
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("time").WriteInt64(GetSecondsSinceStart()).EndObject();
  ReportAgentEvent("Startup", 1, Level::kInfo, kCategoryGeneral, "App", writer.TakeText());
}

void HistoryReporter::OnSyncCoreStopped() {
  const QuitRequest quit = GetQuitRequest();
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("uptime").WriteInt64(GetSecondsSinceStart());
  writer.WriteString("status").WriteInt(quit.exitCode);
  writer.WriteString("reason").WriteString(quit.reason);
  writer.EndObject();
  ReportAgentEvent("Shutdown", 2, Level::kInfo, kCategoryGeneral, "App", writer.TakeText());
}

void HistoryReporter::OnSyncCoreDeviceNameChanged(const std::string& name) {
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("name").WriteString(name).EndObject();
  ReportAgentEvent("Device name changed", 5, Level::kInfo, kCategoryGeneral, "App",
                   writer.TakeText());
}

void HistoryReporter::OnSyncCoreError(SYNC_ERROR code, const std::string& message) {
  int32_t type = 6;
  switch (code) {
    case SE_NO_NETWORK:
      type = 56;
      break;
    case SE_NOT_ENOUGH_MEMORY:
      type = 59;
      break;
    case SE_BIND_PORT_BUSY:
      type = 11;
      break;
    case SE_NO_MANAGEMENT_SERVER_CONNECTION:
      type = 57;
      break;
    case SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT:
      type = 58;
      break;
    case SE_CONFIG_DECRYPT_FAILED:
      type = 62;
      break;
    default:
      break;
  }
  std::string text;
  if ((code == SE_BIND_PORT_BUSY || code == SE_CONFIG_DECRYPT_FAILED) && !message.empty()) {
    text = message;
  } else {
    text = SyncErrorToMessage(code);
    if (!message.empty()) text += " (" + message + ")";
  }
  ReportAgentEvent(std::move(text), type, Level::kError, code, "App", ByteVector());
}

void HistoryReporter::OnSyncNetworkReloaded() {
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("interfaces").BeginArray();
  for (const auto& [name, interface] : NetworkInterfaces::List()) {
    writer.BeginObject();
    writer.WriteString("name").WriteString(interface.name);
    writer.WriteString("id").WriteUInt(interface.index);
    writer.WriteString("mac").WriteString(interface.linkAddress);
    const char* type = "";
    if (interface.kind == 0) {
      type = "wired";
    } else if (interface.kind == 1) {
      type = "wireless";
    } else {
      ASSERT_FAILED();
    }
    writer.WriteString("type").WriteString(type);
    writer.WriteString("addrs").BeginArray();
    for (const NetworkInterfaces::AddressEntry& entry : interface.addresses) {
      writer.WriteString(AddressText(entry.address, false));
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  ReportAgentEvent("Apply network settings", 4, Level::kTrace, kCategoryNetwork, "App",
                   writer.TakeText());
}

void HistoryReporter::OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName,
                                                        const std::string& /*message*/) {
  // One core pass later; without a core thread nothing is reported.
  PostFunctionToMessageThread([this, bufferName] { ReportSocketBufferTooSmall(bufferName); });
}

void HistoryReporter::ReportSocketBufferTooSmall(const std::string& bufferName) {
  ReportAgentEvent(Format("The Quorvex Agent requires the %s OS socket buffer to be increased for "
                          "faster syncing",
                          bufferName.c_str()),
                   61, Level::kError, 0, "App", ByteVector());
}

// ---- Transfer events

void HistoryReporter::OnSyncTransferAdded(const TransferInfo* transfer) {
  if (transfer == nullptr) return;
  ReportTransferEvent("Added", 12, Level::kInfo, kCategoryGeneral, *transfer, transfer->ToJson());
}

void HistoryReporter::OnSyncTransferRemoved(const TransferInfo* transfer) {
  if (transfer == nullptr) return;
  ReportTransferEvent("Removed", 15, Level::kInfo, kCategoryGeneral, *transfer,
                      transfer->ToJson());
}

void HistoryReporter::OnSyncTransferStateChanged(const TransferInfo* transfer, int32_t state,
                                                 SYNC_ERROR lastError) {
  if (transfer == nullptr || state != kStateCompleted) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("etime").WriteInt64(CachedWallClockSeconds() -
                                         static_cast<int64_t>(transfer->date_added));
  const std::string err = Format("%t", static_cast<uint64_t>(lastError));
  writer.WriteString("err").WriteRaw(err.data(), err.size());
  writer.EndObject();
  ReportTransferEvent("Completed", 16, Level::kInfo, kCategoryGeneral, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferGotPeersFromTracker(const TransferInfo* transfer,
                                                        const SockAddr& tracker, int32_t protocol,
                                                        uint64_t peerCount) {
  if (transfer == nullptr) return;
  if (protocol != 1 && protocol != 2) ASSERT_FAILED();
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("addr").WriteString(AddressText(tracker, true));
  writer.WriteString("transport").WriteString(protocol == 2 ? "UTP" : "TCP");
  writer.EndObject();
  if (peerCount > 0) {
    ReportTransferEvent(Format("Got %d peers", static_cast<int>(peerCount)), 25, Level::kTrace,
                        kCategoryNetwork, *transfer, writer.TakeText());
  } else {
    ReportTransferEvent("No peers found", 26, Level::kTrace, kCategoryNetwork, *transfer,
                        writer.TakeText());
  }
}

void HistoryReporter::OnSyncTransferWarning(const TransferInfo* transfer, int32_t change,
                                            int32_t warningType, const std::string& message,
                                            SYNC_ERROR code) {
  if (transfer == nullptr) return;
  if (change == AsyncCoreListeners::kChangeRemoved && warningType == kWarningInvalidatedFiles) {
    ReportTransferEvent("Changed files are overwritten.", 24, Level::kTrace, kCategoryGeneral,
                        *transfer, ByteVector());
  } else if (change == AsyncCoreListeners::kChangeAdded && !message.empty()) {
    ReportTransferEvent(message, 17, Level::kError, code, *transfer, ByteVector());
  }
}

void HistoryReporter::OnSyncTransferTrackerError(
    const TransferInfo* transfer, int32_t /*change*/,
    const std::vector<AsyncCoreListeners::TrackerErrorRecord>& errors) {
  if (transfer == nullptr || errors.empty()) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("errors").BeginArray();
  for (const AsyncCoreListeners::TrackerErrorRecord& error : errors) {
    writer.BeginObject();
    writer.WriteString("addr").WriteString(AddressText(error.address, true));
    writer.WriteString("protocol").WriteString(error.protocol);
    writer.WriteString("code").WriteString(SyncErrorToName(error.error.sync_error));
    writer.WriteString("str").WriteString(error.error.GetMessage());
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  ReportTransferEvent("Failed to connect to tracker", 10, Level::kError, SE_NO_TRACKER_CONNECTION,
                      *transfer, writer.TakeText());
}

void HistoryReporter::OnSyncTransferScriptStarted(const TransferInfo* transfer,
                                                  const std::string& scriptName) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  if (transfer->job_type != kScriptOnlyJob) writer.WriteString("script").WriteString(scriptName);
  writer.EndObject();
  ReportTransferEvent("Start script", 18, Level::kTrace, kCategoryWork, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferCommandFinished(const TransferInfo* transfer,
                                                    const std::string& scriptName,
                                                    int32_t result) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  if (transfer->job_type != kScriptOnlyJob) writer.WriteString("script").WriteString(scriptName);
  writer.WriteString("code").WriteInt(result);
  writer.EndObject();
  ReportTransferEvent("Finish script", 19, Level::kTrace, kCategoryWork, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferPaused(const TransferInfo* transfer, bool flag) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("global").WriteBool(flag).EndObject();
  ReportTransferEvent("Paused", 13, Level::kInfo, kCategoryGeneral, *transfer, writer.TakeText());
}

void HistoryReporter::OnSyncTransferResumed(const TransferInfo* transfer, bool flag) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("global").WriteBool(flag).EndObject();
  ReportTransferEvent("Resumed", 14, Level::kInfo, kCategoryGeneral, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferScanStarted(const TransferInfo* transfer,
                                                const TransferSize& size, bool firstScan) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("initial").WriteBool(firstScan);
  if (!firstScan) WriteCounter(writer, "total", size.TotalFolderSize());
  writer.EndObject();
  ReportTransferEvent("Start indexing", 20, Level::kTrace, kCategoryWork, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferScanFinished(const TransferInfo* transfer,
                                                 const TransferSize& size, bool firstScan) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("initial").WriteBool(firstScan);
  WriteCounter(writer, "total", size.TotalFolderSize());
  writer.EndObject();
  ReportTransferEvent("Finish indexing", 21, Level::kTrace, kCategoryWork, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferSyncStarted(const TransferInfo* transfer,
                                                const TransferSize& size) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  WriteTransferSizes(writer, size);
  writer.EndObject();
  ReportTransferEvent("Start data transfer", 22, Level::kTrace, kCategoryWork, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferSyncFinished(const TransferInfo* transfer,
                                                 const TransferSize& size) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  WriteTransferSizes(writer, size);
  writer.EndObject();
  ReportTransferEvent("Finish data transfer", 23, Level::kTrace, kCategoryWork, *transfer,
                      writer.TakeText());
}

void HistoryReporter::OnSyncTransferHighAvailabilityFailover(const TransferInfo* transfer) {
  if (transfer == nullptr) return;
  ReportTransferEvent("High Availability group failover", 87, Level::kInfo, kCategoryGeneral,
                      *transfer, ByteVector());
}

// ---- Peer events

void HistoryReporter::OnSyncPeerConnected(const TransferInfo* transfer, const PeerInfo* peer,
                                          const SockAddr& address, int32_t transport) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  WritePeerPayload(writer, peer, address, transport);
  writer.EndObject();
  ReportTransferEvent(Format("Connected to peer %s", PeerName(peer).c_str()), 27, Level::kTrace,
                      kCategoryNetwork, *transfer, writer.TakeText());
}

void HistoryReporter::OnSyncPeerDisconnected(const TransferInfo* transfer, const PeerInfo* peer,
                                             const SockAddr& address, int32_t transport) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  WritePeerPayload(writer, peer, address, transport);
  writer.EndObject();
  ReportTransferEvent(Format("Disconnected from peer %s", PeerName(peer).c_str()), 28,
                      Level::kTrace, kCategoryNetwork, *transfer, writer.TakeText());
}

void HistoryReporter::OnSyncPeerError(const TransferInfo* transfer, const PeerInfo* peer,
                                      const SockAddr& address, int32_t transport,
                                      SYNC_ERROR code, const std::string& message,
                                      bool timeDifferenceError) {
  if (transfer == nullptr || code == SE_NO_ERROR || code == SE_MC_HASH_CHANGED_DURING_MERGE) {
    return;
  }
  if (code == SE_MC_EXCESSIVE_TIME_DIFF && timeDifferenceError) return;
  const std::string name = PeerName(peer);
  int32_t type = 29;
  std::string text;
  if (code == SE_MC_EXCESSIVE_TIME_DIFF) {
    type = 30;
    text = Format("Time difference exceeded. Cannot sync with %s.", name.c_str());
  } else if (!message.empty()) {
    text = Format("%s. Cannot sync with %s.", message.c_str(), name.c_str());
  } else {
    text = Format("Error while syncing with peer %s (code:%Ld)", name.c_str(),
                  static_cast<long long>(code));
  }
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  WritePeerPayload(writer, peer, address, transport);
  writer.WriteString("error").WriteString(SyncErrorToName(code));
  writer.EndObject();
  ReportTransferEvent(std::move(text), type, Level::kError, code, *transfer, writer.TakeText());
}

// ---- File events

void HistoryReporter::OnSyncRemoteFileAdded(const TransferInfo* transfer, const PeerID& peer,
                                            const SyncFileEntry& entry) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("by_peer").WriteString(peer.ToBase32()).EndObject();
  ReportFileEntryEvent(std::string(), "Added", 33, Level::kFileEvent, 1, entry, *transfer, writer);
}

void HistoryReporter::OnSyncRemoteFileDeleted(const TransferInfo* transfer, const PeerID& peer,
                                              const SyncFileEntry& entry) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("by_peer").WriteString(peer.ToBase32()).EndObject();
  ReportFileEntryEvent(std::string(), "Deleted", 35, Level::kFileEvent, 1, entry, *transfer,
                       writer);
}

void HistoryReporter::OnSyncLocalFileAdded(const TransferInfo* transfer,
                                           const SyncFileEntry& entry) {
  ReportFileRow(29, transfer, entry);
}

void HistoryReporter::OnSyncLocalFileDeleted(const TransferInfo* transfer,
                                             const SyncFileEntry& entry) {
  ReportFileRow(30, transfer, entry);
}

void HistoryReporter::OnSyncLocalFileUpdated(const TransferInfo* transfer,
                                             const SyncFileEntry& entry) {
  ReportFileRow(31, transfer, entry);
}

void HistoryReporter::OnSyncFileDeletedNotSynced(const TransferInfo* transfer,
                                                 const SyncFileEntry& entry) {
  ReportFileRow(32, transfer, entry);
}

void HistoryReporter::OnSyncFileRenamed(const TransferInfo* transfer,
                                        const SyncFileEntry& oldEntry,
                                        const SyncFileEntry& newEntry) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("from_path").WriteString(oldEntry.GetRelativePath()).EndObject();
  ReportFileEntryEvent(Format("Renamed file \"%s\" to \"%s\"", oldEntry.GetName().c_str(),
                              newEntry.GetName().c_str()),
                       "Renamed", 37, Level::kFileEvent, 1, newEntry, *transfer, writer);
}

void HistoryReporter::OnSyncFileArchived(const TransferInfo* transfer,
                                         const SyncFileEntry& entry) {
  ReportFileRow(34, transfer, entry);
}

void HistoryReporter::OnSyncFileDownloadCompleted(const TransferInfo* transfer,
                                                  const SyncFileEntry& entry, bool /*succeeded*/) {
  ReportFileRow(35, transfer, entry);
}

void HistoryReporter::OnSyncFileConflict(const TransferInfo* transfer,
                                         const SyncFileEntry& entry) {
  ReportFileRow(36, transfer, entry);
}

void HistoryReporter::OnSyncFileModified(const TransferInfo* transfer,
                                         const SyncFileEntry& entry) {
  ReportFileRow(37, transfer, entry);
}

void HistoryReporter::OnSyncFileDownloadFailed(const TransferInfo* transfer,
                                               const SyncFileEntry& entry, int32_t error,
                                               const std::string& /*message*/,
                                               bool /*folderErrorActive*/) {
  if (transfer == nullptr || !AcceptDownloadFailure(error)) return;
  const uint64_t pieces = entry.GetTotalPieces();
  uint64_t failed = pieces;
  if (entry.IsFileLike() && entry.GetSize() != 0) {
    failed = pieces > entry.GetHavePieces() ? pieces - entry.GetHavePieces() : 0;
  }
  JsonSerializer writer{ByteVector()};
  ReportFileEntryEvent(Format("Failed to verify %z of %z file \"%s\" pieces after downloading",
                              failed, pieces, entry.GetRelativeDiskPath().c_str()),
                       "Bad hash", 43, Level::kError, 0, entry, *transfer, writer);
}

void HistoryReporter::OnSyncFileTooBig(const TransferInfo* transfer, const SyncFileEntry& entry) {
  ReportFileRow(40, transfer, entry);
}

void HistoryReporter::OnSyncFileInvalidated(const TransferInfo* transfer,
                                            const SyncFileEntry& entry, InvalidatedKind kind) {
  const FileEventRow* row = FindFileRow(41);
  if (row == nullptr || transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  ReportFileEntryEvent(
      Format(row->format, entry.GetRelativeDiskPath().c_str(), InvalidatedKindName(kind)),
      row->state, row->type, row->level, row->code, entry, *transfer, writer);
}

void HistoryReporter::OnSyncFileSkipped(const TransferInfo* transfer, const std::string& path,
                                        const std::string& details) {
  if (transfer == nullptr) return;
  std::string text = "Path skipped";
  if (!details.empty()) text += ": " + details;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().WriteString("path").WriteString(path).EndObject();
  ReportTransferEvent(std::move(text), 60, Level::kError, 0, *transfer, writer.TakeText());
}

// ---- Locks

void HistoryReporter::OnSyncSharedLockRevoked(const TransferInfo* transfer, const PathVector& path,
                                              uint64_t /*lockValue*/, bool timedOut) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  ReportPathEvent(Format("File \"%s\" was unlocked by %s", path.GetText().c_str(),
                         timedOut ? "timeout" : "admin"),
                  timedOut ? "Unlocked by timeout" : "Unlocked by admin", timedOut ? 93 : 94,
                  Level::kInfo, 0, path, *transfer, writer);
}

void HistoryReporter::OnSyncSharedLockOpened(const TransferInfo* transfer, const PathVector& path,
                                             const SLOpenRecord& lock,
                                             const std::shared_ptr<SLResolvedUser>& owner) {
  if (transfer == nullptr) return;
  std::string by;
  if (owner != nullptr) {
    by = owner->domain.empty() ? owner->name : owner->domain + "\\" + owner->name;
  } else {
    // The record keeps the owner's user id as its text.
    by = lock.user_id;
  }
  const std::string access =
      "(" + AccessLetters(lock.access) + ":" + AccessLetters(lock.share) + ")";
  JsonSerializer writer{ByteVector()};
  ReportPathEvent(Format("File \"%s\" was locked by \"%s\" with access %s", path.GetText().c_str(),
                         by.c_str(), access.c_str()),
                  "Locked", 95, Level::kInfo, 0, path, *transfer, writer);
}

void HistoryReporter::OnSyncSharedLockClosed(const TransferInfo* transfer,
                                             const PathVector& path) {
  if (transfer == nullptr) return;
  JsonSerializer writer{ByteVector()};
  ReportPathEvent(Format("File \"%s\" was unlocked", path.GetText().c_str()), "Unlocked", 96,
                  Level::kInfo, 0, path, *transfer, writer);
}
