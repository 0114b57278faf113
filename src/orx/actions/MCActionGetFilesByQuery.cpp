// getFilesByQuery: for each job run id in turn, the file entries a files
// query matches, each with its diagnostics, and the errors met; one JSON
// document answers the whole request. Everything but the optional check of
// the query's path on disk runs on the core thread.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/BaseTransferError.h"
#include "core/FileEntryError.h"
#include "core/FolderState.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningBeingThrottled.h"
#include "core/entity-query/files/FilesQuery.h"
#include "core/entity-query/files/FilesQueryPath.h"
#include "core/entity-query/files/FilesQueryTask.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/PathRelation.h"
#include "util/posix/PosixUtil.h"

namespace {

// Category names in a match's diagnostics, which also become keys of the record's "info". The
// second is searched for in the query's text as well.
constexpr char kInQueue[] = "inQueue";
constexpr char kCantSyncNow[] = "cantSyncNow";
// One frame carries the whole answer: its files are bounded by one job's
// bound whatever "limit" asks, and the error of the id where they ran out
// tells the console so.
constexpr char kAnswerCut[] =
    "The answer holds at most 10000 files or the request's limit: later matches are not listed";
// The "info" key for a disk state reported for a file that matched no entry.
constexpr char kUnknown[] = "unknown";
// Compared byte for byte with the listed diagnostics, so it has to equal the text that produces
// them.
constexpr char kNoSource[] = "No source to download the file";
constexpr int32_t kSourceProblemKind = 11;

// The value and operator of the first "path" condition of a query tree,
// depth first, dictionaries' entries in key order; both empty without one.
std::pair<std::string, std::string> FindPathCondition(const BencEntity& node) {
  // The condition returns its value with an empty operator, and the enclosing dictionaries fill it
  // in on the way up; the nearest one with an "operator" wins. For {"operator": "=", "arguments":
  // [{"column": "path", "value": "a/b"}]} the inner dictionary gives "a/b", the list passes it on,
  // and the outer one adds "=".
  if (node.IsDict()) {
    const BencodedDict& dict = node.AsDict();
    const BencEntity* column = dict.Find("column");
    const BencEntity* value = dict.Find("value");
    if (column != nullptr && column->IsString() && column->GetStringView() == "path" &&
        value != nullptr && value->IsString() && !value->GetStringView().empty()) {
      return {value->GetString(), std::string()};
    }
    for (const auto& [key, child] : node.GetMapUnchecked()) {
      (void)key;
      std::pair<std::string, std::string> found = FindPathCondition(child);
      if (found.first.empty()) continue;
      if (found.second.empty()) found.second = dict.GetString("operator");
      return found;
    }
  } else if (node.IsList()) {
    for (const BencEntity& child : node.GetVectorUnchecked()) {
      std::pair<std::string, std::string> found = FindPathCondition(child);
      if (!found.first.empty()) return found;
    }
  }
  return {};
}

// Appends value's texts to text, "|" between two; lists are flattened and
// empty texts skipped.
void JoinValues(std::string& text, const BencEntity& value) {
  // ["a", ["", "b"]] gives "a|b". The separator depends on text being non-empty, so it is also
  // placed correctly when the caller passes a text that already has content.
  if (value.IsList()) {
    for (const BencEntity& item : value.GetVectorUnchecked()) JoinValues(text, item);
    return;
  }
  // A value that is neither a list nor a string counts as empty and is skipped.
  const std::string_view item = value.IsString() ? value.GetStringView() : std::string_view();
  if (item.empty()) return;
  if (!text.empty()) text += '|';
  text += item;
}

// The code of a folder error or warning, as the folder state keeps it.
SYNC_ERROR ErrorCodeOf(const BaseTransferError& error) {
  // An error of neither class has no code to give and reports SE_NO_ERROR.
  if (const auto* failure = dynamic_cast<const TransferError*>(&error)) return failure->GetCode();
  if (const auto* warning = dynamic_cast<const TransferWarning*>(&error)) {
    return warning->GetErrorCode();
  }
  return SE_NO_ERROR;
}

// Works through the ids one at a time: Process takes the front id and starts a step, and that
// step's callback writes the id's files and errors and calls Process again until no id is left.
// The callbacks hold a shared pointer to the job, which keeps it alive after the action has
// returned. At most one step is pending, so the members need no lock.
class GetFilesCallback : public MCActionsHandler::BaseMCActionJob,
                         public std::enable_shared_from_this<GetFilesCallback> {
 public:
  // The request as read from the message; the constructor caps the limit and may override the two
  // check flags.
  struct Request {
    std::deque<std::string> ids;
    BencEntity where{BENC_DICT};
    uint64_t limit = 10000;
    uint64_t offset = 0;
    uint64_t storageId = 0;
    bool caseInsensitive = true;
    bool checkOnDisk = false;
    bool checkInIgnoreList = false;
  };

  GetFilesCallback(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                   std::shared_ptr<ManagedClient> client, Request request)
      : BaseMCActionJob(handler, std::move(token), "filesByQueryResult"),
        ids_(std::move(request.ids)),
        where_(std::move(request.where)),
        limit_(std::min<uint64_t>(request.limit, FilesQuery::kMaxResults)),
        offset_(request.offset),
        storageId_(request.storageId),
        caseInsensitive_(request.caseInsensitive),
        checkOnDisk_(request.checkOnDisk),
        checkInIgnoreList_(request.checkInIgnoreList),
        client_(std::move(client)) {
    extraFields_.InsertInt64("storageId", static_cast<int64_t>(storageId_));
    // A path condition in the query overrides both flags of the request. The disk is checked only
    // for "=", as any other operator does not name one file. Without a path condition the flags
    // stay as sent, but path_ is empty and CheckOnDisk does nothing.
    const auto [value, op] = FindPathCondition(where_);
    if (!value.empty()) {
      path_ = value;
      checkOnDisk_ = op == "=";
      const std::string json = where_.ToJson();
      // A plain search of the query's JSON text, so the word counts wherever it stands in the
      // tree.
      checkInIgnoreList_ = !json.empty() && json.find(kCantSyncNow) != std::string::npos;
    }
  }
  ~GetFilesCallback() override { Unregister(); }

  // Never queued on a pool: the work is a chain of core-thread steps.
  bool Execute() override {
    ASSERT_FATAL();
    return true;
  }

  void Cancel() override {
    // The pointer is weak and locks only while a scan exists. Between scans there is nothing to
    // stop, and the next Process call sees the cancelled state and ends the chain.
    if (std::shared_ptr<TreeScanTask> task = runningQuery_.lock()) task->Cancel();
    BaseMCActionJob::Cancel();
  }

  // The next step of the work; core thread.
  void Process() {
    // A cancelled job stops here without an answer and starts no further step.
    if (IsCancelled()) return;
    if (ids_.empty()) {
      SendFinalInfo(result_.ToJsonString(), true);
      return;
    }
    const std::string id = ids_.front();
    // Removed before the work starts, so whichever callback runs next goes on with the following
    // id.
    ids_.pop_front();
    BaseTransfer* transfer = FindTransfer(id);
    if (transfer == nullptr) {
      // Errors found for this id wait in errors_ until the posted step writes them; an id that
      // fails does not end the request.
      PostErrorContinuation(id);
      return;
    }
    std::shared_ptr<SyncFilesController> controller = transfer->filesController;
    // Entries can be queried only once the database is loaded; until then the id gets an error and
    // an empty file list.
    if (controller == nullptr || !controller->databaseLoaded) {
      AddError("Files not loaded", 0);
      PostErrorContinuation(id);
      return;
    }
    // The disk job's completion calls Process again, so the id goes back to the front and is taken
    // a second time. CheckOnDisk has cleared its flag by then and returns false, which keeps this
    // from looping. FindTransfer runs twice for the id, and the set behind AddError drops the
    // repeated errors.
    if (CheckOnDisk(*transfer)) {
      ids_.push_front(id);
      return;
    }
    // limit_ is what earlier ids have left over, while offset_ is applied afresh to each id's
    // matches.
    FilesQuery query =
        FilesQuery::Create(controller, where_, limit_, offset_, caseInsensitive_);
    // The same condition serves every id, so an invalid one ends the whole request: the error is
    // the answer and no next step is started.
    if (!query.IsValid()) {
      SendResult("Invalid file query", SE_UNKNOWN_ERROR, true);
      return;
    }
    std::shared_ptr<GetFilesCallback> self = shared_from_this();
    runningQuery_ = TreeScanTask::Register(std::make_unique<FilesQueryTask>(
        std::move(query), controller,
        [self, id](std::vector<FilesQueryTask::Item> matches, std::string_view error) {
          // The order matters: WriteJobResult can add errors of its own, so WriteErrors follows
          // it, and both must finish before Process, or this id's errors would be written under
          // the next one.
          if (!error.empty()) self->AddError(std::string(error), 0);
          self->WriteJobResult(id, matches);
          self->WriteErrors(id);
          self->Process();
        }));
  }

 private:
  void AddError(const std::string& description, int64_t code) {
    // A set of text and code, so an error met again for the same id is kept once.
    errors_.emplace(description, code);
  }

  // More than a look-up: each call also collects the transfer's critical errors and its throttling
  // warning into errors_, even when the transfer is found.
  BaseTransfer* FindTransfer(const std::string& id) {
    BaseTransfer* transfer = client_ != nullptr ? client_->GetTransferByJobId(id) : nullptr;
    if (transfer == nullptr) {
      AddError("Can't find a transfer with provided job id", 0);
      return nullptr;
    }
    for (const std::shared_ptr<BaseTransferError>& error :
         transfer->folderState->GetCriticalErrors()) {
      AddError(error->GetDescription(), static_cast<int64_t>(ErrorCodeOf(*error)));
    }
    // The result is an iterator into the folder's error list, so that list's end means there is no
    // such warning.
    const auto throttled =
        transfer->folderState->FindWarningOfType(TransferWarningBeingThrottled::kType);
    if (throttled != transfer->folderState->GetErrorList().end()) {
      // The search by type is what makes this static_cast valid.
      const auto& warning = static_cast<const TransferWarning&>(**throttled);
      const int64_t code = static_cast<int64_t>(warning.GetErrorCode());
      // A throttling text that changes between two look-ups keeps one entry.
      for (auto at = errors_.begin(); at != errors_.end(); ++at) {
        if (at->second == code) {
          // Erasing invalidates the iterator, so the loop must stop here.
          errors_.erase(at);
          break;
        }
      }
      AddError(warning.GetDescription(), code);
    }
    return transfer;
  }

  // Posted and not called directly: with a long list of unknown ids, direct calls would nest
  // Process once per id, while a posted step starts on a fresh stack.
  void PostErrorContinuation(const std::string& id) {
    std::shared_ptr<GetFilesCallback> self = shared_from_this();
    // Refused only while the core thread stops: nothing is answered then.
    PostFunctionToMessageThread([self, id] {
      self->WriteErrors(id);
      self->Process();
    });
  }

  // Finds or creates, so an id listed twice in the request adds to one dictionary instead of
  // replacing the first result.
  BencodedDict& JobDictionary(const std::string& id) {
    BencEntity* job = result_.AsDict().Find(id);
    if (job == nullptr || !job->IsDict()) job = result_.AsDict().InsertDict(id);
    return job->AsDict();
  }

  BencodedList& FilesOf(BencodedDict& job) {
    BencEntity* files = job.Find("files");
    if (files == nullptr || !files->IsList()) files = job.InsertList("files");
    return files->AsList();
  }

  void WriteErrors(const std::string& id) {
    if (errors_.empty()) return;
    BencodedDict& job = JobDictionary(id);
    // An id with errors also gets "files", even if empty, so the console finds the same shape for
    // failed ids.
    FilesOf(job);
    BencEntity* list = job.Find("errors");
    if (list == nullptr || !list->IsList()) list = job.InsertList("errors");
    for (const auto& [description, code] : errors_) {
      BencodedDict& item = *list->AsList().AppendDict();
      item.InsertString("code", SyncErrorToName(static_cast<SYNC_ERROR>(code)));
      item.InsertString("description", description);
    }
    // Emptied so that the next id starts without this one's errors.
    errors_.clear();
  }

  // Looked up again by id, since the transfer may have been removed or its controller replaced
  // while the query ran. This also picks up folder errors that appeared meanwhile.
  std::shared_ptr<SyncFilesController> GetLoadedFilesController(const std::string& id) {
    BaseTransfer* transfer = FindTransfer(id);
    if (transfer == nullptr) return nullptr;
    std::shared_ptr<SyncFilesController> controller = transfer->filesController;
    if (controller != nullptr && controller->databaseLoaded) return controller;
    AddError("Files not loaded", 0);
    return nullptr;
  }

  // Empty when no disk check ran, or when it found something that is neither a file nor a symlink.
  // A file of 5 bytes reads "State on disk: mtime = 100, size = 5"; an error takes the place of
  // both values.
  std::string StateText() const {
    if (!diskState_.has_value()) return std::string();
    const ErrorInfo& error = diskState_->GetError();
    if (error.IsError()) return "State on disk: " + error.Format(true);
    if (diskState_->IsFile() || diskState_->IsSymlink()) {
      return "State on disk: mtime = " + std::to_string(diskState_->GetMTime()) +
             ", size = " + std::to_string(static_cast<uint64_t>(diskState_->GetSize()));
    }
    return std::string();
  }

  // Uses the same "|" as JoinValues, so the state reads as one more item of the list.
  static void AddStateTo(std::string& text, const std::string& state) {
    if (state.empty()) return;
    if (!text.empty()) text += '|';
    text += state;
  }

  void WriteJobResult(const std::string& id, const std::vector<FilesQueryTask::Item>& matches) {
    // Created before the controller is looked up, so "files" is there even when that fails. The
    // reference stays valid because the look-up changes errors_ and not result_.
    BencodedList& files = FilesOf(JobDictionary(id));
    const std::shared_ptr<SyncFilesController> controller = GetLoadedFilesController(id);
    if (controller == nullptr) return;
    const std::string state = StateText();
    // The ignore list is asked only when nothing matched: it explains why a path has no entry.
    // This branch returns in either case, so the "unknown" record below is not written for such a
    // query.
    if (checkInIgnoreList_ && matches.empty()) {
      if (controller->ignoreList.IsIgnored(path_)) {
        BencodedDict& record = *files.AppendDict();
        record.InsertString("path", path_);
        std::string text = "Ignored by IgnoreList";
        AddStateTo(text, state);
        record.InsertDict("info")->InsertString(kCantSyncNow, text);
      }
      return;
    }
    for (const FilesQueryTask::Item& match : matches) {
      BencEntity record = MakeFileRecord(match, *controller);
      // An empty record means the entry is gone. Skipping it leaves the limit untouched and makes
      // sure the entry dereferenced below is not null.
      if (record.GetMapUnchecked().empty()) continue;
      BencEntity& info = *record.AsDict().InsertDict("info");
      const auto& categories = match.second.NamedInfo();
      // A file missing on disk that waits in the queue gets no disk note.
      const bool addState = diskState_.has_value() &&
                            (!diskState_->IsNotFound() || categories.count(kInQueue) == 0);
      for (const auto& [category, listed] : categories) {
        // The diagnostics are const, so the rewrite works on a copy.
        BencEntity values = listed;
        RewriteNoSource(values, *match.first.Get());
        std::string text;
        JoinValues(text, values);
        if (addState) AddStateTo(text, state);
        info.InsertString(category.c_str(), text);
      }
      files.Append(std::move(record));
      // Counts listed files, so the ids share one bound: with a limit of 10 and 7 files from the
      // first id, the next query may return 3. The test keeps the unsigned value from wrapping
      // below 0.
      if (limit_ > 0) --limit_;
    }
    // Reported under the id where the count reached 0 and, thanks to the flag, not repeated for
    // the ids after it.
    if (limit_ == 0 && !cutReported_) {
      cutReported_ = true;
      AddError(kAnswerCut, 0);
    }
    // Nothing matched, but the path exists on disk or could not be read, which the console should
    // still learn. A non-empty state implies that diskState_ is set, so it can be dereferenced
    // here.
    if (files.GetCount() == 0 && !state.empty() && !diskState_->IsNotFound()) {
      BencodedDict& record = *files.AppendDict();
      record.InsertString("path", path_);
      record.InsertDict("info")->InsertString(kUnknown, state);
    }
  }

  // "No source to download the file" becomes the uploading side's problem
  // message for the file, once, where the query listed both.
  static void RewriteNoSource(BencEntity& values, const SyncFileEntry& entry) {
    // No new text is written: the specific message is already an item of its own, so the general
    // one is erased. If the specific message is missing, the list stays as it is.
    if (!values.IsList()) return;
    auto& items = values.GetVectorUnchecked();
    auto noSource = items.end();
    for (auto at = items.begin(); at != items.end(); ++at) {
      if (at->IsString() && at->GetStringView() == kNoSource) {
        noSource = at;
        break;
      }
    }
    if (noSource == items.end()) return;
    const std::string message =
        FormatFileErrorMessage(kSourceProblemKind, entry.GetFullPath(), 1, ErrorInfo());
    for (const BencEntity& item : items) {
      if (item.IsString() && item.GetStringView() == message) {
        // erase invalidates the range the loop is walking, so the return right after it is
        // required.
        items.erase(noSource);
        return;
      }
    }
  }

  // Starts from the entry's own JSON dump and adds the fields the dump is not relied on for. A
  // null entry gives an empty record, which the caller takes as the sign to skip the match.
  BencEntity MakeFileRecord(const FilesQueryTask::Item& match,
                            const SyncFilesController& controller) const {
    BencEntity record(BENC_DICT);
    const SyncFileEntry* entry = match.first.Get();
    if (entry == nullptr) return record;
    const std::string text = entry->DumpJson(controller.GetShare(), false);
    BencJson::Parser parser;
    // The dump is accepted only as a list holding exactly one dictionary; any other shape takes
    // the fallback.
    const bool parsed = !text.empty() && parser.ParseText(text.c_str(), text.size()) &&
                        parser.Error().empty() && parser.Root().IsList() &&
                        parser.Root().GetVectorUnchecked().size() == 1 &&
                        parser.Root().GetVectorUnchecked()[0].IsDict();
    if (parsed) {
      record = std::move(parser.Root().GetVectorUnchecked()[0]);
    } else {
      BencodedDict& fallback = record.AsDict();
      fallback.InsertString("path", entry->GetPath('/'));
      fallback.InsertInt64("size", static_cast<int64_t>(entry->GetSize()));
      fallback.InsertInt64("time", entry->GetTime());
      fallback.InsertInt64("mtime", entry->GetMTime());
      // Pieces are asked for only when the entry is file-like and has content; a folder or an
      // empty file shows 0.
      fallback.InsertInt64("have_pieces",
                           entry->IsFileLike() && entry->GetSize() != 0 ? entry->GetHavePieces()
                                                                        : 0);
      fallback.InsertInt64("total_pieces", entry->GetTotalPieces());
      const PeerID* owner = entry->GetOwnerPeerID(controller.GetShare());
      fallback.InsertString("owner", owner != nullptr ? owner->ToString() : std::string());
      // The dump that could not be parsed is passed on as text, so its content still reaches the
      // console.
      fallback.InsertString("rawFileEntry", text);
    }
    BencodedDict& out = record.AsDict();
    out.InsertInt64("existsOnDisk", entry->ExistsOnDisk(true) ? 1 : 0);
    out.InsertInt64("ignoredModified",
                    entry->HasFlag(1, SyncFileEntry::kIgnoredModified) ? 1 : 0);
    // 1 when no ancestor is unavailable, 0 otherwise.
    out.InsertInt64("isParentAvailable", entry->FindUnavailableAncestor(true, true) == nullptr);
    // "isInArchive" is written for deleted entries only, so a missing key means the entry is not
    // deleted, not that the archive lacks it.
    if (entry->GetEffectiveState(true) == SyncFileEntry::kStateDeleted) {
      const bool archived =
          controller.trashFolder != nullptr && controller.trashFolder->HasArchivedVersion(*entry);
      out.InsertInt64("isInArchive", archived ? 1 : 0);
    }
    // Written only when it applies; the console sees no key instead of a 0.
    if (!controller.selectiveSync && !entry->IsSelectedForDownload()) {
      out.InsertInt64("isNonDeleting", 1);
    }
    // Whatever type the dump gave "otime", it is replaced by decimal text, so the field has one
    // type in both kinds of record.
    out.Delete("otime");
    out.InsertString("otime", std::to_string(entry->GetOTime()));
    return record;
  }

  // True when a disk job was started whose completion processes again.
  bool CheckOnDisk(BaseTransfer& transfer) {
    if (!checkOnDisk_) return false;
    // Cleared before anything else, so the check is tried once per job and the Process call that
    // follows the disk job goes on to the query.
    checkOnDisk_ = false;
    if (path_.empty()) return false;
    const auto throttled =
        transfer.folderState->FindWarningOfType(TransferWarningBeingThrottled::kType);
    if (throttled != transfer.folderState->GetErrorList().end()) {
      const auto& warning = static_cast<const TransferWarning&>(**throttled);
      ErrorInfo error(warning.GetErrorCode());
      error.message = "unknown. Cannot read file state as the Agent is being throttled";
      error.http_code = 200;
      // The disk is not read while throttled. A made-up state carrying the warning's code takes
      // its place, and StateText reports it like a real read error; no job was started, so the
      // caller goes on at once.
      diskState_ = SyncFileInfo::CreateEmpty();
      diskState_->SetError(error);
      return false;
    }
    std::shared_ptr<SyncFilesController> controller = transfer.filesController;
    if (controller == nullptr || controller->diskIO == nullptr) return false;
    std::string path = NormalizeQueryPath(path_, controller->GetSeparator());
    // A relative path is taken from the folder's root: root "/data" and "a.txt" give
    // "/data/a.txt". A root that already ends in the separator, such as "/", gets no second one.
    if (!IsAbsolutePathSized(path.size(), path.c_str())) {
      const std::string& root = controller->GetFolderRootPath();
      path = root.empty() || root.back() == controller->GetSeparator()
                 ? root + path
                 : root + controller->GetSeparator() + path;
    }
    std::shared_ptr<GetFilesCallback> self = shared_from_this();
    // The first function is the disk work and the second the completion. The job does nothing else
    // until then, because Process returned after putting the id back, so diskState_ is written and
    // read without a lock.
    controller->diskIO->RunAsync(
        controller->driveId,
        [self, controller, path] {
          const std::string normalized = NormalizePath(path);
          // Judged where the kernel would open it: a "..", a sibling that
          // shares the root's first bytes or a link out is outside.
          if (!PathCompare(controller->GetFolderRootPath().c_str(), normalized.c_str(),
                           PathCheck::kAccess)) {
            const ByteVector& tag = controller->GetShare().logTag;
            LogDebug(LogCategory::kCore,
                     "MCActionGetFilesByQuery[%R]: file \"%s\" doesn't belong to folder", &tag,
                     normalized.c_str());
            // diskState_ stays unset and the completion still runs, so the answer carries no disk
            // note but is not held up.
            return;
          }
          SyncFileInfo info =
              controller->GetFileInfo(normalized, controller->MakeFileInfoFlags(0));
          // Streams are listed only when the look-up produced a path to list them for.
          if (info.HasPath()) info.ListStreams();
          self->diskState_ = std::move(info);
        },
        [self] { self->Process(); });
    return true;
  }

  std::deque<std::string> ids_;
  BencEntity where_;
  // What is left of the answer's bound, not the value first asked for.
  uint64_t limit_;
  const uint64_t offset_;
  const uint64_t storageId_;
  const bool caseInsensitive_;
  bool checkOnDisk_;
  bool checkInIgnoreList_;
  // The answer's files reached their bound, and the id where it happened
  // says so.
  bool cutReported_ = false;
  // Errors of the id in progress, ordered by text and then code; WriteErrors empties it.
  std::set<std::pair<std::string, int64_t>> errors_;
  BencEntity result_{BENC_DICT};
  std::shared_ptr<ManagedClient> client_;
  // Weak, so the job does not keep a finished scan alive; used by Cancel only.
  std::weak_ptr<TreeScanTask> runningQuery_;
  // The path condition's value as the console wrote it; empty when the query has none.
  std::string path_;
  // Written once, by the throttling branch or the disk job, before any
  // result that reads it.
  std::optional<SyncFileInfo> diskState_;
};

}  // namespace

// A refused request returns false here, an accepted one true; the answer itself comes later, when
// the job's chain ends.
bool MCActionsHandler::ActionGetFilesByQuery(const std::string& token,
                                             const BencodedDict& message) {
  GetFilesCallback::Request request;
  const BencEntity* ids = message.Find("id");
  // "id" may be a list or a single string. One empty or non-string element refuses the whole list
  // before any work starts, while an empty list is accepted and answered with an empty document.
  if (ids != nullptr && ids->IsList()) {
    for (const BencEntity& item : ids->GetVectorUnchecked()) {
      const std::string id = item.IsString() ? item.GetString() : std::string();
      if (id.empty()) {
        SendRefusal(token, "Invalid job run id");
        return false;
      }
      request.ids.push_back(id);
    }
  } else {
    const std::string id = message.GetString("id");
    if (id.empty()) {
      SendRefusal(token, "Invalid job run id");
      return false;
    }
    request.ids.push_back(id);
  }
  const BencEntity* where = message.Find("where");
  // A condition is required: an empty one would select every file, which this action does not
  // accept.
  if (where == nullptr || !where->IsDict() || where->GetMapUnchecked().empty()) {
    SendRefusal(token, "Bad request");
    return false;
  }
  request.where = *where;
  request.limit = message.GetUInt("limit", 10000);
  request.offset = message.GetUInt("offset", 0);
  request.storageId = message.GetUInt("storageId", 0);
  request.caseInsensitive = message.GetBool("caseInsensitive", true);
  request.checkOnDisk = message.GetBool("checkOnDisk", false);
  request.checkInIgnoreList = message.GetBool("checkInIgnoreList", false);
  // The client may already be gone; FindTransfer then reports each id as not found. The job has to
  // be created by make_shared, because Process calls shared_from_this, and for the same reason
  // Process is called here and not in the constructor.
  auto job = std::make_shared<GetFilesCallback>(shared_from_this(), token, client_.lock(),
                                                std::move(request));
  job->Process();
  return true;
}
