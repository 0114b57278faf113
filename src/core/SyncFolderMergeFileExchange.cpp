// The exchange of file entries: "get_files" asks for entries by path, "files"
// carries them in batches, "get_files_next" asks the other side to go on with
// its stream; SendNext picks the master's next request once a stream ends.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// Old peers get every path of a "get_files" at once, so few enough to bound
// the message.
constexpr size_t kMaxOldPeerFileRequests = 100000;

// What a "get_files" path asks for.
enum class FileExchangePathForm { kEntry, kEntryAndSubtree, kSubtree };

// lookup owns nothing: it is a view into the path it was read from, so that string must outlive
// the struct. PathFilesGenerator keeps its paths in its own frame for this.
struct FileExchangePath {
  std::string_view lookup;
  FileExchangePathForm form;
};

bool FileExchangeEndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Without doubleSlashPeer, "/a/b*" gives lookup "/a/b" and "/a/b//" gives "/a/b/", both as
// kEntryAndSubtree. With it, "/a/b//" keeps both slashes in lookup and "/a/b*" is an ordinary
// entry name. "//" has to be tested before "/": a path that ends in two slashes also ends in one
// and would be read as kSubtree, without its start entry.
FileExchangePath ReadFileExchangePath(std::string_view path, bool doubleSlashPeer) {
  if (!doubleSlashPeer && (FileExchangeEndsWith(path, "*") || FileExchangeEndsWith(path, "//"))) {
    return {path.substr(0, path.size() - 1), FileExchangePathForm::kEntryAndSubtree};
  }
  if (FileExchangeEndsWith(path, "//")) return {path, FileExchangePathForm::kEntryAndSubtree};
  if (FileExchangeEndsWith(path, "/")) return {path, FileExchangePathForm::kSubtree};
  return {path, FileExchangePathForm::kEntry};
}

// The local entry at the received entry's path, by names alone; null when a
// component is missing. No components: the root.
SyncFileEntry* FindLocalForRemote(SyncFileEntryTree& tree, const SyncFileEntry& remote) {
  SyncFileEntry* entry = &tree.GetRoot();
  const SyncFileEntryRootDescriptor* descriptor = remote.GetRootDescriptor();
  if (descriptor == nullptr) return entry;
  for (std::string_view name : descriptor->path) {
    const FileEntryArray* children = entry->GetChildrenArray();
    if (children == nullptr) return nullptr;
    entry = children->Find(name);
    if (entry == nullptr) return nullptr;
  }
  return entry;
}

std::string FileExchangeSlashPath(const SyncFileEntry& remote) {
  std::string text;
  const SyncFileEntryRootDescriptor* descriptor = remote.GetRootDescriptor();
  if (descriptor == nullptr) return text;
  for (std::string_view name : descriptor->path) {
    text += '/';
    text.append(name);
  }
  return text;
}

// Zero covers both an empty list and no list at all, so OnGetFilesNext can ask this of a response
// that was reset to an empty dictionary.
size_t FileExchangeBatchSize(const BencodedDict& response) {
  const BencEntity* files = response.Find("files");
  return files != nullptr && files->IsList() ? files->GetVectorUnchecked().size() : 0;
}

}  // namespace

// Moves paths from the front of filesToRequest_ into the message. With 250 queued and a limit of
// 100, the last 150 stay queued in order until SendNext calls this again.
void SyncFolderMergeController::WriteGetFiles(BencodedDict& out) {
  LogDebug(LogCategory::kMergeController, "%ssending get_files message", logPrefix_.c_str());
  out.InsertString("m", "get_files");
  BencEntity* paths = out.InsertList("paths");
  int64_t count = GetIntSetting(TransferSettings::kMergeMaxMessageRequests);
  // These peers get the whole queue in one message, whatever the setting says. A queue of 100001
  // paths is cut to 100000 first; the path beyond the bound is dropped, not kept for later.
  if (!PeerVersion::SupportsLargeFileRequests(remoteVersion_)) {
    if (filesToRequest_.size() > kMaxOldPeerFileRequests) {
      filesToRequest_.resize(kMaxOldPeerFileRequests);
    }
    count = static_cast<int64_t>(filesToRequest_.size());
  }
  // A limit of zero or less must be caught before the cast: -1 as size_t is the largest value
  // there is and would take the whole queue.
  const size_t taken =
      count <= 0 ? 0 : std::min(filesToRequest_.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < taken; ++i) {
    BencEntity element;
    element.SetString(filesToRequest_[i].c_str(), filesToRequest_[i].size());
    paths->AsList().Append(std::move(element));
  }
  filesToRequest_.erase(filesToRequest_.begin(),
                        filesToRequest_.begin() + static_cast<std::ptrdiff_t>(taken));
}

// Writes one batch from filesGenerator_, which the caller has to set first. The generator stays in
// the member when the budget runs out, so the next "get_files_next" picks up right behind the last
// entry written.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::WriteFiles(
    RequestPtr request) {
  BencodedDict& response = request->response.AsDict();
  response.InsertString("m", "files");
  BencEntity* files = response.InsertList("files");
  const bool netForm = PeerVersion::SupportsConversionTables(remoteVersion_);
  int64_t budget = GetIntSetting(TransferSettings::kMergeMaxMessageFiles);
  uint64_t count = 0;
  ByteVector buffer;
  buffer.reserve(1024);
  while (budget != 0) {
    // The end of the stream shows only when Next fails. If 100 entries meet a limit of 100, the
    // budget ends the loop first, the message says "more", and the following batch finds the end
    // without any files. The empty generator put in place here is what IsEmpty reports from then
    // on.
    if (!filesGenerator_.Next()) {
      filesGenerator_ = FilesGenerator();
      break;
    }
    SyncFileEntry* entry = filesGenerator_.Value();
    if (entry == nullptr) {
      if (!co_await PauseForTurn(*request)) co_return;
      continue;
    }
    BencEntity element;
    share_->SignForPeers(*entry);
    // OnFiles chooses the form it reads by the same version test and refuses the other one, so
    // writer and reader have to change together.
    if (netForm) {
      entry->SerializeToNet(buffer);
      element.SetString(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    } else {
      element = BencEntity(BENC_DICT);
      entry->SerializeToBencode(element, *share_);
    }
    files->AsList().Append(std::move(element));
    ++count;
    --budget;
  }
  // The table additions go with entries only: an empty batch may be
  // dropped by its caller, and what it carried would count as sent.
  if (count > 0) WriteNewIdentifiers(response);
  const bool generatorLeft = !filesGenerator_.IsEmpty();
  LogDebug(LogCategory::kMergeController, "%ssending %z files, more: %d", logPrefix_.c_str(), count,
           generatorLeft ? 1 : 0);
  // On the master, "more" also covers queued work that has no generator yet: a later
  // "get_files_next" from the peer leads OnGetFilesNext to SendNext, which starts it.
  if (generatorLeft || HasMoreWork()) response.InsertInt("more", 1);
  request->keepGoing = count > 0;
}

// Checks every path before it touches filesGenerator_, so a message refused here leaves a stream
// in progress as it was.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnGetFiles(
    RequestPtr request) {
  const BencEntity* paths = request->message.AsDict().Find("paths");
  if (paths == nullptr || !paths->IsList()) {
    RejectBadMessage(*request);
    co_return;
  }
  const BencVector& elements = paths->GetVectorUnchecked();
  LogDebug(LogCategory::kMergeController, "%sprocessing get_files message with %z paths",
           logPrefix_.c_str(), uint64_t{elements.size()});
  std::vector<std::string> kept;
  kept.reserve(elements.size());
  for (const BencEntity& element : elements) {
    // A path that is no string is refused as an empty one.
    std::string path = element.IsString() ? element.GetString() : std::string();
    if (path.empty()) {
      RejectBadMessage(*request);
      co_return;
    }
    LogDebug(LogCategory::kMergeController, "%swill send files for %s", logPrefix_.c_str(),
             path.c_str());
    kept.push_back(std::move(path));
  }
  filesGenerator_ = PathFilesGenerator(std::move(kept));
  co_await WriteFiles(request);
}

// A received entry is dropped when the local one is newer, and the local one is queued in
// entriesToSend_ instead; the others stay in receivedEntries_. The reply depends on "more" and on
// the length of that queue: own files, "get_files_next", or what SendNext picks once the remote
// stream has ended.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnFiles(
    RequestPtr request) {
  // A table that breaks a rule was refused with its line.
  if (!ReceiveConvTable(*request)) {
    request->keepGoing = false;
    co_return;
  }
  BencEntity* files = request->message.AsDict().Find("files");
  if (files == nullptr || !files->IsList()) {
    receivedEntries_.clear();
    RejectBadMessage(*request);
    co_return;
  }
  const std::shared_ptr<SyncFilesController> filesController = LockFilesController(*request);
  if (filesController == nullptr) co_return;
  BencVector& elements = files->GetVectorUnchecked();
  LogDebug(LogCategory::kMergeController, "%sprocessing files message with %z files",
           logPrefix_.c_str(), uint64_t{elements.size()});
  const bool netForm = PeerVersion::SupportsConversionTables(remoteVersion_);

  // Counted once the whole batch is read: a refused batch takes nothing.
  int32_t accepted = 0;
  for (BencEntity& element : elements) {
    auto remote = std::make_unique<SyncFileEntry>();
    if (netForm && element.IsString()) {
      const std::string_view bytes = element.GetStringView();
      *remote = SyncFileEntry::FromNet(*share_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), remotePeerId_, nullptr);
    } else if (!netForm && element.IsDict()) {
      *remote = SyncFileEntry::FromBencode(*share_, element);
    } else {
      receivedEntries_.clear();
      RejectBadMessage(*request);
      co_return;
    }
    receivedEntries_.push_back(std::move(remote));
    // The entry belongs to its unique_ptr, so this reference stays good when the vector grows. The
    // pop_back at the end of the loop destroys the entry, so nothing may use received after it.
    const SyncFileEntry& received = *receivedEntries_.back();
    if (!received.CheckIntegrity(*share_)) {
      receivedEntries_.clear();
      RejectBadMessage(*request);
      co_return;
    }

    SyncFileEntry* local = FindLocalForRemote(*tree_, received);
    if (local == nullptr) {
      ++accepted;
      continue;
    }
    if (local->IsSameMeta(received)) continue;
    const bool localNewer = filesController->IsNewerVersion(*local, received);
    const PeerID* localOwner = local->GetOwnerPeerID(*share_);
    const PeerID* remoteOwner = received.GetOwnerPeerID(*share_);
    const auto path = local->GetPathFmt();
    LogDebug(LogCategory::kMergeController,
             "%sLocal file %O is %s than remote t:%d/%d ot:%Lu/%Lu o:%H/%H", logPrefix_.c_str(),
             &path, localNewer ? "newer" : "older", static_cast<int32_t>(local->GetTime()),
             static_cast<int32_t>(received.GetTime()), local->GetOTime(), received.GetOTime(),
             localOwner != nullptr ? localOwner->data() : nullptr,
             remoteOwner != nullptr ? remoteOwner->data() : nullptr);
    if (!localNewer) {
      ++accepted;
      continue;
    }
    LogDebug(LogCategory::kMergeController, "%swill send file %s", logPrefix_.c_str(),
             FileExchangeSlashPath(received).c_str());
    // RequestRootNodes and OnGetNodes set the fell-back mark, so a merge that already walks the
    // nodes does not ask for another full one. UseFastMerge reads the request set here.
    if (!peer_->HasFellBackToFullMerge()) {
      peer_->SetFullMergeRequired(true);
      LogDebug(LogCategory::kMergeController,
               "%sdon't expect older files during fast merge, will fallback to full merge next "
               "time",
               logPrefix_.c_str());
    }
    entriesToSend_.emplace_back(local);
    receivedEntries_.pop_back();
  }
  acceptedCount_ += accepted;

  const int64_t more = request->message.AsDict().GetInt64("more", 0);
  const int64_t maxFiles = GetIntSetting(TransferSettings::kMergeMaxMessageFiles);
  // Own entries go out early once they overflow one message, so the queue does not grow with the
  // whole remote stream. With a limit of 100 and more to come, 101 queued entries are sent now,
  // while 100 wait and the remote goes on. resumeRemoteFiles_ remembers that its stream is
  // unfinished.
  if (more > 0 && static_cast<int64_t>(entriesToSend_.size()) > maxFiles) {
    resumeRemoteFiles_ = true;
    filesGenerator_ = EntryListGenerator(std::exchange(entriesToSend_, {}));
    co_await WriteFiles(request);
  } else if (more > 0) {
    request->response.AsDict().InsertString("m", "get_files_next");
  } else {
    co_await SendNext(request);
  }
  request->keepGoing = true;
}

// Works in a fixed order: the rest of its own stream, then the remote stream that OnFiles put off,
// then new work from SendNext.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnGetFilesNext(
    RequestPtr request) {
  if (!filesGenerator_.IsEmpty()) {
    co_await WriteFiles(request);
    if (FileExchangeBatchSize(request->response.AsDict()) > 0) {
      request->keepGoing = true;
      co_return;
    }
    // A batch without files can mean that the generator ended or that a pause failed and the
    // response was reset. Locking the controller again tells whether there is anything to go on
    // with.
    if (!LockFilesController(*request)) co_return;
  }
  request->response = BencEntity(BENC_DICT);
  if (resumeRemoteFiles_) {
    resumeRemoteFiles_ = false;
    request->response.AsDict().InsertString("m", "get_files_next");
    request->keepGoing = true;
    co_return;
  }
  co_await SendNext(request);
  request->keepGoing = true;
}

// Takes the first queue that has work, so file requests and sends go before the next step of the
// node walk, and the owner times come last. The slave returns with the response untouched.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::SendNext(
    RequestPtr request) {
  if (!isMaster_) co_return;
  BencodedDict& response = request->response.AsDict();
  if (!filesToRequest_.empty()) {
    WriteGetFiles(response);
  } else if (!entriesToSend_.empty()) {
    filesGenerator_ = EntryListGenerator(std::exchange(entriesToSend_, {}));
    co_await WriteFiles(request);
  } else if (!pathsToSend_.empty()) {
    filesGenerator_ = PathFilesGenerator(std::exchange(pathsToSend_, {}));
    co_await WriteFiles(request);
  } else if (!pendingNodes_.empty()) {
    WriteGetNodes(response);
  } else if (!remoteOwnerTimes_.empty()) {
    co_await FastMergeStep(request);
  }
}

// Tests the four queues that SendNext tries first, and is false on the slave. WriteFiles turns the
// result into "more".
bool SyncFolderMergeController::HasMoreWork() const {
  return isMaster_ && (!filesToRequest_.empty() || !entriesToSend_.empty() ||
                       !pathsToSend_.empty() || !pendingNodes_.empty());
}

// Takes the list by value, so the coroutine's frame owns it; a reference would dangle once the
// caller's list was gone.
QM_COROUTINE SyncFolderMergeController::FilesGenerator
SyncFolderMergeController::EntryListGenerator(std::vector<FileEntryWeakPtr> entries) {
  for (const FileEntryWeakPtr& reference : entries) {
    // An entry changed or removed since it was queued is skipped: the next
    // merge compares it again.
    SyncFileEntry* entry = reference.Get();
    if (entry != nullptr) co_yield entry;
  }
}

// Serves both the peer's "get_files" and the master's own pathsToSend_, so the suffix OnNodes puts
// on a queued path has to follow the same version test. A path that is not found is passed over
// and the next one is served.
QM_COROUTINE SyncFolderMergeController::FilesGenerator
SyncFolderMergeController::PathFilesGenerator(std::vector<std::string> paths) {
  const bool doubleSlashPeer = PeerVersion::UsesDoubleSlashDirectoryRequest(remoteVersion_);
  for (const std::string& path : paths) {
    const FileExchangePath wanted = ReadFileExchangePath(path, doubleSlashPeer);
    SyncFileEntry* start = tree_->FindEntryByPath(&tree_->GetRoot(), wanted.lookup);
    if (start == nullptr) {
      LogMessage(LogCategory::kMergeController, "%sget_files - no entries for path \"%s\"",
                 logPrefix_.c_str(), path.c_str());
      continue;
    }
    if (wanted.form == FileExchangePathForm::kEntry) {
      if (!start->IsTreeRoot()) co_yield start;
      continue;
    }
    // The walk stands on entries between batches, which go out in later
    // turns: each yielded entry is checked when the walk goes on, and a walk
    // whose entry changed meanwhile starts over and skips what it sent.
    uint64_t sent = 0;
    SyncFileEntry::d_iterator it(start);
    // For kSubtree this step leaves out the start entry. A restarted walk repeats it, so that sent
    // counts the same positions in both walks.
    if (wanted.form == FileExchangePathForm::kSubtree && !start->IsTreeRoot()) it.Next();
    for (uint64_t skip = 0; it.Current() != nullptr;) {
      if (skip > 0) {
        --skip;
        it.Next();
        continue;
      }
      SyncFileEntry* entry = it.Current();
      // Taken before the yield, because afterwards the raw pointer cannot tell whether the entry
      // is still there.
      const FileEntryWeakPtr reference(entry);
      co_yield entry;
      ++sent;
      if (reference.Get() != nullptr) {
        it.Next();
        continue;
      }
      LogDebug(LogCategory::kMergeController,
               "%sget_files - entries of \"%s\" changed while sending, walking again",
               logPrefix_.c_str(), path.c_str());
      // Say the fifth entry changed after it was sent: the path is looked up afresh, skip becomes
      // 5, and the new walk passes five positions and yields the sixth. If the path itself is
      // gone, only its walk ends and the next path follows.
      start = tree_->FindEntryByPath(&tree_->GetRoot(), wanted.lookup);
      if (start == nullptr) break;
      it = SyncFileEntry::d_iterator(start);
      if (wanted.form == FileExchangePathForm::kSubtree && !start->IsTreeRoot()) it.Next();
      skip = sent;
    }
  }
}

// Runs when a coroutine comes back from its pause. The files controller may have gone in the
// meantime, so it is locked anew; if that fails, the half-written response gives way to an empty
// dictionary and false tells the coroutine to return.
bool SyncFolderMergeController::PauseAwaiter::await_resume() const {
  if (controller->LockFilesController(*request) != nullptr) return true;
  request->response = BencEntity(BENC_DICT);
  return false;
}
