/*
 * Builds a files controller over a temporary folder, with in-memory storages and settings, for
 * tests of what its strategies decide. Entries can be put into the tree without any file on disk,
 * and files can be written to disk without any entry; Record joins the two as a scan's finding.
 * The effects show up as text: listener notices, requests noted by the recording controller, and
 * the names of queued jobs. Unless jobs are allowed to run, a lock on the root keeps them waiting.
 */
#include "support/FakeFilesController.h"

#include <cstdlib>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/RunningMessageThread.h"
#include "util/linux/FileTimes.h"

namespace {

// A notice without an entry shows "-" as its path, so a null pointer from the controller is
// recorded and not followed.
std::string PathOf(const SyncFileEntry* entry) {
  return entry != nullptr ? entry->GetRelativePath() : std::string("-");
}

// Gives a peer ID of 20 equal bytes, so different letters are different peers and the same letter
// is the same peer in every run.
PeerID PeerFilledWith(char fill) {
  const std::string bytes(20, fill);
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

}  // namespace

// The previous value follows the path: "progress:a.txt:3" for a.txt and 3.
void RecordingFilesListener::OnFileProgress(SyncFileEntry* file, uint32_t previous) {
  notices.push_back("progress:" + PathOf(file) + ":" + std::to_string(previous));
}
void RecordingFilesListener::OnEntryToAnnounce(SyncFileEntry* entry) {
  notices.push_back("announce:" + PathOf(entry));
}
// The kind is left out of the notice, so a test cannot tell two kinds apart by the text.
void RecordingFilesListener::OnFileInvalidated(SyncFileEntry* entry, InvalidatedKind) {
  notices.push_back("invalidated:" + PathOf(entry));
}
void RecordingFilesListener::OnEntryErrorsChanged(SyncFileEntry* entry) {
  notices.push_back("errors:" + PathOf(entry));
}
// The count is read from the controller during the call, so the notice shows the value at that
// moment and not a later one.
void RecordingFilesListener::OnInvalidatedFileCountChanged() {
  notices.push_back("count:" + std::to_string(controller_.invalidatedFileCount));
}
void RecordingFilesListener::OnSizeChanged(SyncFileEntry* entry, bool selected) {
  notices.push_back(std::string(selected ? "selected:" : "unselected:") + PathOf(entry));
}
void RecordingFilesListener::FindOwnerPeer(SyncFileEntry* entry) {
  notices.push_back("owner:" + PathOf(entry));
}
void RecordingFilesListener::OnFileDeletedNotSynced(SyncFileEntry* entry) {
  notices.push_back("deleted-not-synced:" + PathOf(entry));
}
void RecordingFilesListener::OnLocalFileAdded(SyncFileEntry* entry) {
  notices.push_back("added:" + PathOf(entry));
}
// Both states are written as decimal numbers, old one first: going from 1 to 2 on a.txt gives
// "changed:a.txt:1>2".
void RecordingFilesListener::OnFileEntryChanged(SyncFileEntry* entry, uint32_t oldState,
                                                uint32_t newState) {
  notices.push_back("changed:" + PathOf(entry) + ":" + std::to_string(oldState) + ">" +
                    std::to_string(newState));
}
void RecordingFilesListener::OnLocalFileUpdated(SyncFileEntry* entry) {
  notices.push_back("updated:" + PathOf(entry));
}
void RecordingFilesListener::OnLocalFileDeleted(SyncFileEntry* entry) {
  notices.push_back("deleted:" + PathOf(entry));
}

// Matches only at the start of a notice. The colon matters: "deleted:" counts deletions alone,
// while "deleted" counts the "deleted-not-synced:" notices too.
size_t RecordingFilesListener::Count(const std::string& prefix) const {
  size_t count = 0;
  for (const std::string& notice : notices) count += notice.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// The mutex lets requests be recorded on one thread while a test reads them on another; readers
// get a copy.
void RecordingFilesController::Record(std::string request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

std::vector<std::string> RecordingFilesController::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RecordingFilesController::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

ScanContext RecordingFilesController::LastScanContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastScanContext_;
}

void RecordingFilesController::QueueNewEntryJob(const FSEvent& event, uint32_t /*entryType*/,
                                                const ScanContext& /*context*/) {
  Record("new:" + event.relative.GetText());
}

void RecordingFilesController::QueueScanFolderJob(const std::string& path,
                                                  const ScanContext& context,
                                                  const QueueJobParams& params) {
  {
    // The block ends the lock before Record takes the same mutex; std::mutex is not recursive, so
    // holding it across that call would be an error.
    std::lock_guard<std::mutex> lock(mutex_);
    lastScanContext_ = context;
  }
  Record("scan:" + MakeRelativePath(path) + (params.atFront ? ":front" : ""));
}

// Both forms end in the same record, so a test sees no difference between a scan asked for by
// entry and one asked for by path.
void RecordingFilesController::QueueScanFolderJob(SyncFileEntry* /*entry*/, const std::string& path,
                                                  const ScanContext& context,
                                                  const QueueJobParams& params) {
  QueueScanFolderJob(path, context, params);
}

void RecordingFilesController::QueueReadStreamsJob(const FSEvent& event,
                                                   const ScanContext& /*context*/) {
  Record("streams:" + event.relative.GetText());
}

// With recordChecks the event is only noted, under its full path and not the relative one, and the
// answer is true although nothing was queued. Without it the real controller does the work and
// nothing is noted.
bool RecordingFilesController::QueueCheckFileOnFSEvent(const FSEvent& event,
                                                       const FSEventCheckParams& params) {
  if (!recordChecks) return SyncFilesController::QueueCheckFileOnFSEvent(event, params);
  Record("check:" + event.path);
  return true;
}

void RecordingFilesController::QueueFullIndexCheck(SyncFileEntry* entry) {
  if (!recordChecks) {
    SyncFilesController::QueueFullIndexCheck(entry);
    return;
  }
  Record("index:" + entry->GetRelativePath());
}

// The recording kind is chosen first, so virtualKind has no effect together with recording or
// recordChecks. Asking for recordChecks alone is enough to get the recording kind.
std::shared_ptr<SyncFilesController> FakeFilesController::MakeController(const Options& options) {
  if (options.recording || options.recordChecks) {
    auto controller = std::make_shared<RecordingFilesController>();
    controller->recordChecks = options.recordChecks;
    return controller;
  }
  if (options.virtualKind) return std::make_shared<SyncFilesControllerVirtual>();
  return std::make_shared<SyncFilesController>();
}

// The defaults go into the root level and the controller gets a child of it, which the share uses
// as well, so one Set reaches both. Peer 'A' supplies the agent's own key, and peer 'B' is the
// other owner given to added entries. The listener is attached after the trees are set up.
FakeFilesController::FakeFilesController(const Options& options)
    : root_(std::make_shared<TransferSettings>(nullptr)),
      share_(std::make_shared<ShareContext>()),
      controller_(MakeController(options)) {
  TransferSettings::RegisterDefaults(*root_);
  controller_->settings = std::make_shared<TransferSettings>(root_);
  controller_->SetRootPath(folder_.Path());
  share_->key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  share_->key->SetPeerID(PeerFilledWith('A'));
  share_->peerIds = std::make_shared<PeerIDStorage>(share_->key);
  otherOwner_ = share_->peerIds->Add(PeerFilledWith('B')).first;
  share_->acls = std::make_shared<FSAclStorage>();
  share_->pieces = std::make_shared<PiecesStorage>();
  share_->conversionTables = std::make_shared<ConversionTableStorage>();
  share_->settings = controller_->settings;
  share_->clusterRole = options.clusterRole;
  share_->agentKey = PeerIDStorage::ShortIdOf(PeerFilledWith('A'));
  const std::string tag = "FAKE:0001";
  share_->logTag = ByteVector(tag.data(), tag.size());
  if (!options.writeAccess) SetWriteAccess(false);
  controller_->InitEntryTrees(share_, '/');
  controller_->selectiveSync = options.selective;
  controller_->jobParams.atomic = options.atomic;
  controller_->SetListener(&listener_);
  if (!options.syncDeletions) Set(TransferSettings::kSyncDeletions, "false");
  // A job for the whole folder holds the root for the fake's life: what the
  // strategies queue waits in its list, to be inspected, and never runs.
  if (!options.runJobs) controller_->GetJobTree().Lock(PathVector('/'));
}

// Messages already posted run first, while the listener is still attached, so their notices have
// somewhere to go. Then the listener is taken off, which leaves the controller no pointer to it if
// someone else keeps the controller longer.
FakeFilesController::~FakeFilesController() {
  RunPostedCoreMessages();
  controller_->SetListener(nullptr);
}

// A text the setting does not take ends the process, so that no test goes on with a value it did
// not ask for.
void FakeFilesController::Set(TransferSettings::Key key, const char* text) {
  if (!controller_->settings->SetValueFromText(key, text)) std::abort();
}

void FakeFilesController::SetWriteAccess(bool writeAccess) {
  const std::shared_ptr<SyncSecret>& secret = share_->key->GetSecret();
  // Asking for the access the folder already has keeps its key; only a real change replaces it.
  if (writeAccess == secret->HasWriteAccess()) return;
  if (writeAccess) {
    // Write access comes with a newly generated secret, so a folder that goes read-only and back
    // does not return to its first key.
    share_->key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  } else {
    // A read-only folder that met a writer: it holds the public key.
    share_->key = FolderKey::FromSecretString(secret->DeriveReadOnly(), 2);
    share_->key->GetSecret()->SetPublicKey(secret->GetPublicKey());
  }
}

FilesControllerStrategy& FakeFilesController::Install() {
  controller_->InstallFirstStrategy();
  return *controller_->strategy;
}

// Puts a copy of the entry into the tree, making missing parents first and from the top down: for
// "a/b/c" it looks for "a", then "a/b". The caller's entry stays detached, so later changes must
// go to the returned pointer.
SyncFileEntry* FakeFilesController::Insert(const SyncFileEntry& detached) {
  const PathVector& path = detached.GetRootDescriptor()->path;
  for (size_t length = 1; length < path.Size(); ++length) {
    if (controller_->FindEntry(path.Join(length)) == nullptr) AddFolder(path.Join(length));
  }
  SyncFileEntry* entry = controller_->GetTree().InsertEntryCopy(detached);
  if (entry == nullptr) std::abort();
  // Counting up gives each entry an inode number of its own; parents made on the way have lower
  // ones than the entry.
  entry->SetInode(++nextInode_);
  return entry;
}

SyncFileEntry* FakeFilesController::AddFolder(const std::string& path) {
  SyncFileEntry detached(*share_, PathVector::FromString(path, '/'), SyncFileEntry::kTypeFolder);
  detached.SetOwner(otherOwner_);
  detached.SetOTime(5);
  SyncFileEntry* entry = Insert(detached);
  entry->SetSelectedForDownload(true);
  entry->SetFlag(1, SyncFileEntry::kExists, true);
  // Comes after the other setters, so the entry ends up unmodified whatever they did to that mark.
  entry->SetModified(false);
  return entry;
}

// Adds a file to the tree only; onDisk marks its content as present but writes nothing. Files of
// the same fill share a hash whatever their sizes, unless empty, so different content needs
// different letters.
SyncFileEntry* FakeFilesController::AddFile(const std::string& path, uint64_t size, int64_t mtime,
                                            char fill, bool onDisk) {
  // Rounds up to whole pieces of 16384 bytes: 1 and 16384 bytes give 1 piece, 16385 bytes give 2.
  const uint32_t pieces = size == 0 ? 0 : static_cast<uint32_t>((size + 16383) / 16384);
  const ByteVector hash = size == 0 ? ByteVector() : ByteVector(std::string(20, fill).data(), 20);
  SyncFileEntry detached(*share_, PathVector::FromString(path, '/'), hash, pieces, size,
                         size == 0 ? SyncFileEntry::kTypeEmpty : SyncFileEntry::kTypeFile);
  detached.SetOwner(otherOwner_);
  detached.SetMTime(mtime);
  detached.SetOTime(6);
  SyncFileEntry* entry = Insert(detached);
  entry->SetSelectedForDownload(true);
  if (onDisk) {
    if (size == 0) {
      // An empty file has no pieces to mark as held, so its presence is set by the flag.
      entry->SetFlag(1, SyncFileEntry::kExists, true);
    } else {
      entry->SetHavePieces(pieces);
    }
  }
  entry->SetModified(false);
  return entry;
}

// The stream hangs below its file as a further path part, "a.txt/name". It goes straight to the
// tree without the making of parents, so the file has to be in the tree already. Every stream has
// the same hash, one piece and 10 bytes.
SyncFileEntry* FakeFilesController::AddStream(SyncFileEntry* file, const std::string& name) {
  const std::string path = file->GetRelativePath() + "/" + name;
  SyncFileEntry detached(*share_, PathVector::FromString(path, '/'),
                         ByteVector(std::string(20, 's').data(), 20), 1, 10,
                         SyncFileEntry::kTypeStream);
  detached.SetOwner(otherOwner_);
  SyncFileEntry* stream = controller_->GetTree().InsertEntryCopy(detached);
  stream->SetInode(++nextInode_);
  stream->SetSelectedForDownload(true);
  stream->SetHavePieces(1);
  return stream;
}

void FakeFilesController::WriteFile(const std::string& path, const std::string& bytes,
                                    int64_t mtime) {
  const std::string full = folder_.Write(path, bytes);
  // The time is set after the write, because writing gives the file the current time.
  FileTimes::SetTimes(full.c_str(), mtime, true);
}

SyncFileInfo FakeFilesController::Info(const std::string& path) const {
  return SyncFileInfo::CreateLocal(folder_ / path);
}

// Reads the file's state from disk, so WriteFile has to come before. The local entry it builds
// belongs to the record and is not in the tree; what the tree holds for that path goes into the
// event, for comparison.
NewEntryRecord FakeFilesController::Record(const std::string& path, char fill) {
  NewEntryRecord record;
  record.event.path = folder_ / path;
  record.event.relative = PathVector::FromString(path, '/');
  record.event.info = std::make_shared<SyncFileInfo>(Info(path));
  const SyncFileInfo& info = *record.event.info;
  uint32_t type = info.GetEntryType();
  const uint64_t size = type == SyncFileEntry::kTypeFile ? info.GetSize() : 0;
  // A file of no bytes gets the type of an empty entry, as in AddFile, with no pieces and no hash.
  if (type == SyncFileEntry::kTypeFile && size == 0) type = SyncFileEntry::kTypeEmpty;
  const uint32_t pieces = size == 0 ? 0 : static_cast<uint32_t>((size + 16383) / 16384);
  const ByteVector hash =
      fill != 0 && size != 0 ? ByteVector(std::string(20, fill).data(), 20) : ByteVector();
  record.local =
      std::make_unique<SyncFileEntry>(*share_, record.event.relative, hash, pieces, size, type);
  record.local->SetMTime(info.GetMTime());
  // What the scan found is on disk, all of it.
  record.local->SetFlag(1, SyncFileEntry::kExists, true);
  record.local->SetHavePieces(pieces);
  record.event.entry = controller_->FindEntryByPathVector(record.event.relative);
  return record;
}

// Lists the waiting jobs first and the deferred ones after them, so the order is not that of
// queueing across the two lists. Deferred places that hold no job are passed over.
std::vector<std::string> FakeFilesController::JobNames() const {
  std::vector<std::string> names;
  controller_->ForEachWaitingJob(
      [&names](const BaseEntryJob& job, const QueueJobParams&) { names.push_back(job.GetName()); });
  for (const SyncFilesController::DeferredJob& queued : controller_->GetDeferredJobs()) {
    if (queued.job != nullptr) names.push_back(queued.job->GetName());
  }
  return names;
}

size_t FakeFilesController::CountJobs(const std::string& name) const {
  size_t count = 0;
  // Names are compared whole here, unlike the listener's Count, which takes a prefix.
  for (const std::string& job : JobNames()) count += job == name ? 1 : 0;
  return count;
}
