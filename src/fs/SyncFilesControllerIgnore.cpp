// The folder's ignore list and stream white list: their feeds, their restore
// from the folder configuration, and the re-application of a changed list to
// every entry of the tree.

#include <string>
#include <string_view>
#include <vector>

#include "core/PatternFeedRegistry.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"

namespace {

// Feeds two pattern lists from settings, stored configuration and files in the preferences folder,
// and keeps each entry's ignored flag in step with them. At start-up a list is filled first and
// then given this controller as listener, so a later change arrives at OnPatternListUpdated, which
// schedules that list's update task. The task walks the tree in slices, hands each verdict to
// SetEntryIgnored and leaves a rescan reason behind. Streams are judged by the white list and
// their parent, other entries by the ignore list.
constexpr const char kPatternListMarker[] = "FC[%R]: ++++++++++++++++++++++++++++";

// The stored form of a list under key; an empty dictionary when it is
// missing or not a dictionary.
const BencodedDict& StoredListOf(const BencodedDict& config, const char* key,
                                 BencEntity& emptyHolder) {
  // The returned reference points into either config or emptyHolder, so both must outlive its use;
  // that is why callers declare the holder beside the call.
  const BencEntity* stored = config.Find(key);
  if (stored != nullptr && stored->IsDict()) return stored->AsDict();
  emptyHolder = BencEntity(BENC_DICT);
  return emptyHolder.AsDict();
}

// The path of a stream's file: the stream's path without its last component.
std::string_view ParentPathOf(std::string_view path) {
  // For "docs/a.txt/s1" this gives "docs/a.txt"; a path without a slash has no parent and gives an
  // empty view. The view borrows the caller's characters.
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view LastComponentOf(std::string_view path) {
  // The counterpart of ParentPathOf: "docs/a.txt/s1" gives "s1", and a path without a slash is
  // returned whole.
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The list's stored form: a dictionary with "hash" and "feeds".
BencEntity StoredFormOf(const PatternList& list) {
  // Serialize writes into an already open dictionary, so the start and end tokens are put around
  // it here. The bytes are then parsed back, because the configuration takes an entity and not a
  // stream.
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  list.Serialize(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  ByteVector bytes;
  writer.AppendTo(bytes);
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

// The relative paths of the entries below root, children before their
// parent. A walk that yields looks each entry up again by its path: an entry
// removed while the walk waited is skipped, never read.
std::vector<std::string> CollectPathsPostOrder(SyncFileEntry* root) {
  // Copies of the paths are kept, not entry pointers, since the callers suspend between entries
  // and the tree may change meanwhile. A null root gives an empty list, so the callers' loops do
  // nothing.
  std::vector<std::string> paths;
  if (root == nullptr) return paths;
  for (SyncFileEntry::PostOrderIterator it(root); it.Current() != nullptr; it.Next()) {
    paths.push_back(it.Current()->GetRelativePath());
  }
  return paths;
}

}  // namespace

std::string SyncFilesController::MakePrefsFolderPath(std::string_view name) const {
  const std::string& prefs = GetPrefsFolderPath();
  // Without a preferences folder there is no such file: never one at the
  // machine's root.
  if (prefs.empty()) return std::string();
  std::string path = prefs;
  // The separator follows the first character of the folder's path: "/p" and "Streams" give
  // "/p/Streams", while a path that begins with a backslash is continued with one.
  path += prefs.front() == '\\' ? '\\' : '/';
  path += name;
  return path;
}

std::string SyncFilesController::GetTmpFilesPath() const {
  const std::string& prefs = GetPrefsFolderPath();
  // Unlike MakePrefsFolderPath, this falls back to a relative name when there is no preferences
  // folder, so the result is not empty.
  if (prefs.empty()) return "tmp_files";
  return prefs + separator_ + "tmp_files";
}

// Each task keeps a callable that starts a new coroutine on a given scheduler. Both callables hold
// a bare this, so the tasks must not run once the controller is gone.
void SyncFilesController::InitListTasks() {
  updateIgnoreListTask = std::make_unique<ListUpdateTask>(
      [this](CoUtil::Scheduler& scheduler) { return UpdateIgnoreList(scheduler); },
      "SyncFilesController::UpdateIgnoreList");
  updateStreamWhiteListTask = std::make_unique<ListUpdateTask>(
      [this](CoUtil::Scheduler& scheduler) { return UpdateStreamWhiteList(scheduler); },
      "SyncFilesController::UpdateStreamWhiteList");
}

// Tells the lists apart by address, so one listener serves both. A change reported before
// InitListTasks has made the tasks finds a null task and is dropped.
void SyncFilesController::OnPatternListUpdated(PatternList* list) {
  ListUpdateTask* task = nullptr;
  if (list == &ignoreList) {
    task = updateIgnoreListTask.get();
  } else if (list == &streamWhiteList) {
    task = updateStreamWhiteListTask.get();
  } else {
    ASSERT_FATAL();
  }
  if (task != nullptr) task->Schedule("OnPatternListUpdated");
}

void SyncFilesController::InitIgnoreListDefaults(bool create) {
  // A cloud folder, or one without a root path, gets an empty file path; the create flag is passed
  // on unchanged in both cases.
  const bool cloud = share_->bridge != nullptr && share_->bridge->IsCloud();
  const std::string ignoreFilePath =
      rootPath_.empty() || cloud ? std::string() : MakePrefsFolderPath("IgnoreList");
  LogDebug(LogCategory::kFiles,
           "FC[%R]: init ignore list defaults, ignoreDefaults = %d, ignoreFilePath = %s",
           &share_->logTag, create ? 1 : 0, ignoreFilePath.c_str());
  ignoreList.SetIgnoreFile(create, ignoreFilePath);
}

void SyncFilesController::InitIgnoreList() {
  // The built-in patterns and the file feed are set before the forced reload, so that the first
  // content read covers them both.
  ignoreList.SetInternals(Settings().GetString(TransferSettings::kLowLevelIgnorelist));
  InitIgnoreListDefaults(Settings().GetBool(TransferSettings::kCreateIgnorelist));
  ignoreList.Reload(true);
  // Only now: the forced reload above is the list's first content.
  ignoreList.SetListener(this);
  LogPatternList(ignoreList);
}

void SyncFilesController::LoadIgnoreList(const BencodedDict& config) {
  BencEntity empty;
  // The stored form goes in before the feeds and the reload, which gives IsChangedSinceLoad
  // something to compare with. OnEntryLoaded asks the same question for each stored row, so the
  // list has to be loaded before the files table is read.
  ignoreList.Deserialize(StoredListOf(config, "file_ignore_list", empty));
  ignoreList.SetInternals(Settings().GetString(TransferSettings::kLowLevelIgnorelist));
  InitIgnoreListDefaults(Settings().GetBool(TransferSettings::kCreateIgnorelist));
  ignoreList.Reload(true);
  ignoreList.SetListener(this);
  if (ignoreList.IsChangedSinceLoad()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: ignore list contents changed after restart",
             &share_->logTag);
    LogPatternList(ignoreList);
  }
}

void SyncFilesController::OnIgnoreSettingChanged(uint64_t index) {
  if (!initialized) return;
  if (index != TransferSettings::kLowLevelIgnorelist &&
      index != TransferSettings::kCreateIgnorelist) {
    return;
  }
  // The shared lock lasts just for the hash and is released on return, so neither the setters
  // below nor the notification runs under it.
  const auto hashOf = [this] {
    std::shared_lock<ReadMostlyLock> guard = ignoreList.LockShared();
    return ignoreList.ComputeHash();
  };
  const ByteVector before = hashOf();
  if (index == TransferSettings::kLowLevelIgnorelist) {
    ignoreList.SetInternals(Settings().GetString(TransferSettings::kLowLevelIgnorelist));
  } else {
    InitIgnoreListDefaults(Settings().GetBool(TransferSettings::kCreateIgnorelist));
  }
  // A feed replaced or removed is a change the list does not report itself.
  if (hashOf() != before) OnPatternListUpdated(&ignoreList);
}

void SyncFilesController::WriteListsConfig(BencodedDict& config) const {
  config.Insert("file_ignore_list", StoredFormOf(ignoreList));
  config.Insert("stream_white_list", StoredFormOf(streamWhiteList));
}

void SyncFilesController::InitStreamWhiteList() {
  ApplyStreamWhiteList();
}

void SyncFilesController::LoadStreamWhiteList(const BencodedDict& config) {
  BencEntity empty;
  streamWhiteList.Deserialize(StoredListOf(config, "stream_white_list", empty));
  ApplyStreamWhiteList();
}

void SyncFilesController::ApplyStreamWhiteList() {
  const PatternList::FeedRegistry& registry = PatternList::FeedRegistry::Instance();
  if (share_->bridge != nullptr && share_->bridge->IsCloud()) {
    // In a cloud folder this feed stands in for the file, and no listener is set because there is
    // no file to follow.
    streamWhiteList.AddFeed(registry.CreateKind<StreamWhiteList::AllFeed>());
    return;
  }
  const std::string listPath =
      rootPath_.empty() ? std::string() : MakePrefsFolderPath("StreamsList");
  // Without a root path or a preferences folder the list gets no feed and no listener here, and
  // keeps just what Deserialize gave it, if anything.
  if (listPath.empty()) return;
  std::unique_ptr<StreamWhiteList::StreamWhiteListFeed> feed =
      registry.CreateKind<StreamWhiteList::StreamWhiteListFeed>();
  feed->SetFilePath(listPath);
  streamWhiteList.AddFeed(std::move(feed));
  streamWhiteList.SetListener(this);
}

void SyncFilesController::LogPatternList(const PatternList& list) const {
  LogDebug(LogCategory::kFiles, kPatternListMarker, &share_->logTag);
  for (const std::string& text : list.GetPatternTexts()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: \"%s\"", &share_->logTag, text.c_str());
  }
  LogDebug(LogCategory::kFiles, kPatternListMarker, &share_->logTag);
}

SyncFilesController::ListUpdateCoroutine SyncFilesController::UpdateIgnoreList(
    CoUtil::Scheduler& scheduler) {
  LogDebug(LogCategory::kFiles, "FC[%R]: ignore list contents changed", &share_->logTag);
  LogPatternList(ignoreList);
  // Runs before the first entry is judged, as in UpdateStreamWhiteList, so that it precedes every
  // flag change of this walk.
  ForgetStreamsRead();
  for (const std::string& path : CollectPathsPostOrder(GetRootEntry())) {
    SyncFileEntry* entry = FindEntry(path);
    // Relative to the folder root: the root's own path never decides.
    if (entry != nullptr && entry->GetType() != SyncFileEntry::kTypeStream) {
      SetEntryIgnored(entry, ignoreList.IsIgnored(path));
    }
    // The entry pointer is not used past this point: after a suspension the next round looks its
    // own entry up afresh.
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  // Set after the last entry, so a rescan asked for by this reason finds the flags already brought
  // up to date.
  pendingRescanReason = "IgnoreList change";
  LogDebug(LogCategory::kFiles, "FC[%R]: updated ignore list", &share_->logTag);
}

SyncFilesController::ListUpdateCoroutine SyncFilesController::UpdateStreamWhiteList(
    CoUtil::Scheduler& scheduler) {
  LogDebug(LogCategory::kFiles, "FC[%R]: stream white list contents changed", &share_->logTag);
  LogPatternList(streamWhiteList);
  ForgetStreamsRead();
  for (const std::string& path : CollectPathsPostOrder(GetRootEntry())) {
    SyncFileEntry* entry = FindEntry(path);
    if (entry != nullptr && entry->GetType() == SyncFileEntry::kTypeStream) {
      const SyncFileEntry* parent = entry->GetParent();
      const bool listed = streamWhiteList.IsMatch(entry->GetNameView());
      // A stream needs both: its own name on the white list and a parent that is not ignored. A
      // listed stream "s1" below an ignored file stays ignored.
      SetEntryIgnored(entry, !listed || (parent != nullptr && parent->IsIgnored()));
    }
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: updated stream white list", &share_->logTag);
  pendingRescanReason = "StreamsList change";
}

void SyncFilesController::SetEntryIgnored(SyncFileEntry* entry, bool ignored) {
  // An unchanged verdict ends here, so repeating a walk neither reports sizes twice nor disturbs a
  // selection.
  if (entry->IsIgnored() == ignored) return;
  // Both values are read before anything is altered, because the listener is told the state the
  // entry had before the change, and the calls below overwrite it.
  const bool existed = entry->ExistsOnDisk(false);
  const bool wasSelected = entry->IsSelectedForDownload();
  if (ignored) {
    SetEntryExistsOnDisk(entry, false, false);
    entry->SetAlwaysSelectedForDownload(false);
    UpdateEntryFlag(entry, false);
    entry->SetIgnored(true);
    listener_->OnSizeCountersChanged(entry, existed, wasSelected, false, entry->GetSize());
    return;
  }
  // A deleted entry loses the flag too, so that a new file at its path is
  // taken again; only a created one gets its selection back.
  entry->SetIgnored(false);
  listener_->OnSizeCountersChanged(entry, existed, wasSelected, true, entry->GetSize());
  if (!entry->IsCreated(false)) return;
  // Under a selective strategy the entry is not selected automatically. The pending disk operation
  // is set in either case.
  if (strategy == nullptr || !strategy->IsSelective()) UpdateEntryFlag(entry, true);
  entry->SetPendingDiskOperation(true);
}

bool SyncFilesController::IsRemoteEntryIgnored(const SyncFileEntry* local,
                                               const SyncFileEntry& remote) const {
  // The local entry's flag already holds the lists' verdict, so the patterns are consulted just
  // for a remote entry with no local counterpart.
  if (local != nullptr && local->IsIgnored()) return true;
  if (local == nullptr) {
    const std::string path = remote.GetRelativePath();
    // Both lists are locked before either is asked, the white list first. For a stream at
    // "docs/a.txt/s1" the white list is asked about "s1" and the ignore list about "docs/a.txt".
    std::shared_lock<ReadMostlyLock> streamsGuard = streamWhiteList.LockShared();
    std::shared_lock<ReadMostlyLock> ignoreGuard = ignoreList.LockShared();
    if (remote.GetType() == SyncFileEntry::kTypeStream) {
      return !streamWhiteList.IsMatch(LastComponentOf(path)) ||
             ignoreList.IsIgnored(ParentPathOf(path));
    }
    if (ignoreList.IsIgnored(path)) return true;
  }
  // No strategy of this agent ignores an entry of its own accord.
  return false;
}

void SyncFilesController::SetManagementIgnorePatterns(const std::string& text, bool immediate) {
  if (immediate) {
    // The immediate form drops the result and schedules no update, so entries already in the tree
    // keep their flags until something else re-applies the list.
    ignoreList.SetManagementClientPatterns(text);
    return;
  }
  QueueMessage(
      [this, text] {
        if (ignoreList.SetManagementClientPatterns(text) && updateIgnoreListTask != nullptr) {
          updateIgnoreListTask->Schedule("UpdateIgnoreListMC");
        }
      },
      3, false);
}

void SyncFilesController::InitStreamsStorage() {
  // The flag is set on success alone, so a call after a failure, or after a missing preferences
  // folder, tries again.
  if (streamsStorageReady) return;
  const std::string path = MakePrefsFolderPath("Streams");
  if (path.empty()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: no preferences folder, no Streams storage",
             &share_->logTag);
    return;
  }
  std::shared_ptr<SyncHandle> handle =
      share_->bridge != nullptr
          ? share_->bridge->CreateHandle(path, SyncHandle::kTypeFolder)
          : FSBridgeImplBase::CreateLocalHandle(path, SyncHandle::kTypeFolder);
  if (handle != nullptr && handle->CreateItem(false, nullptr)) {
    streamsStorageReady = true;
    return;
  }
  // A null handle has no error to ask for, so a default one is logged. The named copy keeps the
  // object alive while the log call reads it through a pointer.
  const ErrorInfo error = handle != nullptr ? handle->GetLastError() : ErrorInfo();
  LogDebug(LogCategory::kFiles, "FC[%R]: Unable to initialize Streams storage, error = %O",
           &share_->logTag, static_cast<const StringSerializable*>(&error));
}
