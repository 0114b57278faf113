// Conflict names: the name on disk an entry takes when its own name cannot
// be used on the storage (names differing only in case on a storage that
// ignores case, names the storage cannot hold, names taken after a rename),
// the search for a free one, the repair that gives a sibling its own name
// back once the conflict is gone, the matching of named streams found on
// disk with the stream entries, and the test for another live controller
// of the same folder.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryMessage.h"
#include "fs/jobs/FixConflictNameJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// Recorded with id -1 on the entry when the search gives up after kMaxConflictNameAttempts
// candidates.
constexpr uint32_t kConflictFilenameError = 7;
constexpr uint32_t kPathTooLong = 8;
// Passed to CreateFileInfo for the second of two lookups of the same path; the two answers
// together show whether a name is held in another spelling.
constexpr uint32_t kExactCaseQuery = 1;
// Storages without a limit on the components of a path count this many.
constexpr uint64_t kMaxPathDepthCap = 16777216;

// Tells the listener that an entry got a conflict name, once the queue runs
// it: the entry is found again by its path under that name.
class NotifyConflictNameMessage : public BaseEntryMessage {
 public:
  NotifyConflictNameMessage(SyncFilesController& controller, std::string path)
      : BaseEntryMessage(controller), path_(std::move(path)) {}
  const char* GetName() const override { return "NotifyConflictNameMessage"; }
  void Process(SyncFilesController& controller) override { controller.OnConflictNameSet(path_); }

 private:
  // A path rather than a pointer, because the entry can be gone or renamed before the queue gets
  // here; OnConflictNameSet then finds nothing and returns.
  std::string path_;
};

// The sizes must be compared first: std::equal reads as many characters from b as a has.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char holds for bytes above
           // 127 where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An HTTP status, error code or system error other than "not found".
bool IsLookupFailure(const SyncFileInfo& info) {
  return info.GetError().IsError() && !info.IsNotFound();
}

// Returns the part before the last separator, without it: "a/b/c" gives "a/b". A path with no
// separator, or with its only one in front, gives an empty string.
std::string ParentOf(const std::string& path, char separator) {
  const size_t last = path.rfind(separator);
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

}  // namespace

// ---- Names

std::string SyncFilesController::MakeConflictName(const std::string& name, uint32_t number,
                                                  bool limitLength) const {
  const size_t lastSeparator = name.rfind(separator_);
  const size_t componentStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
  // This is the last dot of the whole path, so a dot in a folder name has to be ruled out below:
  // "docs.v1/readme" has no extension.
  const size_t dot = name.rfind('.');
  std::string base = name;
  std::string extension;
  if (dot != std::string::npos && dot >= componentStart) {
    extension = name.substr(dot + 1);
    // A trailing dot stays in the base, since there is no extension to put behind the marker. A
    // leading dot does start an extension: ".profile" becomes ".Conflict.profile".
    if (!extension.empty()) base = name.substr(0, dot);
  }
  std::string marker;
  // For "a.txt", numbers 0 and 1 give "a (1).txt" and "a (2).txt" on a virtual kind, otherwise
  // "a.Conflict.txt" and "a.Conflict1.txt".
  if (IsVirtualKind()) {
    marker = " (" + std::to_string(number + 1) + ")";
  } else {
    marker = number == 0 ? ".Conflict" : ".Conflict" + std::to_string(number);
  }
  std::string result = base + marker;
  if (!extension.empty()) result += "." + extension;
  if (!limitLength) return result;
  // The last argument is the length of the tail behind the base: 9 + 3 + 1 = 13 for
  // ".Conflict.txt". The one for the dot is counted even without an extension.
  return FileUtil::MakeValidFileName(result, share_->GetMaxFileNameLength(),
                                     marker.size() + extension.size() + 1);
}

SyncFilesController::AlternateName SyncFilesController::MakeAlternateName(
    const SyncFileEntry* entry) const {
  AlternateName alternate;
  alternate.name = entry->GetName();
  // With the setting off the entry keeps its own name and the length and depth limits are not
  // looked at, so no problem is reported either.
  if (!Settings().GetBool(TransferSettings::kFixUnsupportedNameCharacters)) return alternate;
  const std::shared_ptr<FSBridgeImplBase>& bridge = share_->bridge;
  if (bridge != nullptr) {
    alternate.name = bridge->MakeValidFileName(alternate.name, share_->GetMaxFileNameLength());
  }
  const std::string diskPath = entry->GetFullPath();
  const std::string current = entry->GetDiskName();
  // Length of the path once the alternate replaces the current name on disk: a path of 30 with a
  // name of 10 and an alternate of 12 gives 32. The min keeps the unsigned subtraction from
  // wrapping when the name on disk is longer than the path.
  const uint64_t length =
      diskPath.size() - std::min(diskPath.size(), current.size()) + alternate.name.size();
  uint64_t maxDepth = kMaxPathDepthCap;
  // A negative depth means the storage sets no limit, and the cap stays in force.
  if (bridge != nullptr && bridge->GetMaxPathDepth() >= 0) {
    maxDepth = std::min<uint64_t>(kMaxPathDepthCap, bridge->GetMaxPathDepth());
  }
  const uint64_t separators =
      static_cast<uint64_t>(std::count(diskPath.begin(), diskPath.end(), separator_));
  // Exceeding a limit is only reported beside the name; the name itself is returned as it is. A
  // path exactly at the limit passes.
  if (length > share_->GetMaxPathLength() || separators > maxDepth)
    alternate.problem = kPathTooLong;
  return alternate;
}

// ---- The free-name search

bool SyncFilesController::SetConflictName(SyncFileEntry* entry, SyncFileEntry* treeEntry) {
  // Each tree step runs on the calling thread and takes the core lock for itself, so the lock this
  // runner takes is not held while the storage is asked between steps. The runner cannot fail.
  return SearchConflictName(entry, [treeEntry](const std::function<void(SyncFileEntry*)>& work) {
    ScopedCoreLock lock;
    work(treeEntry);
    return true;
  });
}

// Works on a copy of the entry while the tree is touched on the message thread. The live entry is
// looked up anew in each step and can be null by then, hence the null checks in the search; if the
// message thread does not run the step, the search ends with false.
bool SyncFilesController::FixFSConflictName(SyncFileEntry& copy, const FileEntryWeakPtr& live) {
  return SearchConflictName(&copy, [&live](const std::function<void(SyncFileEntry*)>& work) {
    return RunOnMessageThreadAndWait([&] { work(live.Get()); });
  });
}

// Tries the alternate name first, then marked ones: for "a.txt" that is "a.txt", "a.Conflict.txt",
// "a.Conflict1.txt". Returns true when the entry ends with a usable name, even if nothing had to
// change, and false when the setting is off, a lookup or tree step fails, or the candidates run
// out. The entry and the tree entry may be the same object, so each update checks for that.
bool SyncFilesController::SearchConflictName(SyncFileEntry* entry, const TreeEntryRunner& onTree) {
  if (!Settings().GetBool(TransferSettings::kFixConflictingPaths)) return false;
  const std::string alternate = MakeAlternateName(entry).name;
  const std::string parentPath = ParentOf(entry->GetFullPath(), separator_);
  std::string candidate = alternate;
  std::string candidatePath = parentPath + separator_ + candidate;
  // True when the own name could not be used as it stands; the tree check then runs even if the
  // tree has no names on disk yet.
  const bool changed = alternate != entry->GetName();

  if (entry->GetType() == SyncFileEntry::kTypeStream) {
    // Streams take no search: their names only have to be valid.
    return onTree([&](SyncFileEntry* treeEntry) {
      // Cleared before the test for a change, so a name left from earlier goes away when the own
      // name is valid.
      entry->ClearNameOnDisk();
      if (treeEntry != nullptr && treeEntry != entry) treeEntry->ClearNameOnDisk();
      if (!changed) return;
      const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
      LogDebug(LogCategory::kFiles,
               "FC[%R]: setting conflict name (fs) \"%s\" for entry %O, state = %d, type = %s",
               &share_->logTag, alternate.c_str(), Obj(path),
               static_cast<int>(entry->GetEffectiveState(false)), entry->TypeName());
      entry->SetNameOnDisk(alternate);
      if (treeEntry != nullptr && treeEntry != entry) treeEntry->SetNameOnDisk(alternate);
    });
  }

  // Taken once, so one search asks the same strategy for each candidate.
  const FilesControllerStrategy::Ptr current = strategy;
  for (uint32_t attempt = 0;; ++attempt) {
    bool abort = false;
    bool taken = false;
    // The tree is asked first because it needs no storage access; the storage is asked only about
    // names the tree leaves free.
    if (!onTree([&](SyncFileEntry* treeEntry) {
          taken = CheckTreeDuplicates(treeEntry, entry, candidatePath, candidate, changed, abort);
        })) {
      return false;
    }
    if (!taken && !abort) {
      taken = current != nullptr
                  ? current->CheckFSDuplicates(entry, candidatePath, candidate, changed, abort)
                  : CheckFSDuplicates(entry, candidatePath, candidate, changed, abort);
    }
    // After a failed lookup the candidate is neither free nor taken, so the search stops before
    // any name is changed.
    if (abort) return false;
    if (!taken) break;
    // Attempts count from 0, so with a limit of 3 the search ends after "a.Conflict1.txt" without
    // building a fourth name.
    if (attempt + 1 >= kMaxConflictNameAttempts) {
      const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
      LogDebug(LogCategory::kFiles,
               "FC[%R]: no free conflict name for entry %O after %u candidates, giving up",
               &share_->logTag, Obj(path), kMaxConflictNameAttempts);
      const FileEntryFSError record{kConflictFilenameError, -1};
      // Recorded on both the tree entry and the copy, but once only when they are the same object.
      onTree([&](SyncFileEntry* treeEntry) {
        if (treeEntry != nullptr) AddEntryFSError(treeEntry, record);
        if (entry != treeEntry) entry->AddFSError(record.kind, record.id);
      });
      return false;
    }
    // Built from the alternate and not from the last candidate, otherwise the markers would pile
    // up.
    candidate = MakeConflictName(alternate, attempt, true);
    candidatePath = parentPath + separator_ + candidate;
  }

  // Compared with the own name, not the alternate: a name altered only to make it valid must be
  // stored as the name on disk too.
  if (candidate != entry->GetName()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: setting conflict name (fs) \"%s\" for entry \"%s\", state = %d, type = %s",
             &share_->logTag, candidate.c_str(), entry->GetRelativePath().c_str(),
             static_cast<int>(entry->GetEffectiveState(false)), entry->TypeName());
    entry->SetNameOnDisk(candidate);
    return onTree([&](SyncFileEntry* treeEntry) {
      if (treeEntry != nullptr && treeEntry != entry) treeEntry->SetNameOnDisk(candidate);
      // Queued after the tree entry has its new name, because the message finds the entry by that
      // path. Entries in another state get the name without a notice.
      if (entry->GetEffectiveState(false) == SyncFileEntry::kStateCreated) {
        QueueJob(15, std::make_unique<NotifyConflictNameMessage>(*this, candidatePath),
                 QueueJobParams());
      }
    });
  }
  // The own name is free again; an absolute name on disk places the entry
  // elsewhere on purpose and stays.
  if (entry->HasNameOnDisk() && !entry->HasAbsoluteDiskPath()) {
    entry->ClearNameOnDisk();
    return onTree([&](SyncFileEntry* treeEntry) {
      if (treeEntry != nullptr && treeEntry != entry) treeEntry->ClearNameOnDisk();
    });
  }
  // The own name is in use already, or an absolute name on disk was left alone.
  return true;
}

// Tells whether another created sibling occupies the name on disk. Without a tree entry, a parent
// or children there is nobody to collide with, and the storage check decides alone.
bool SyncFilesController::CheckTreeDuplicates(SyncFileEntry* treeEntry,
                                              const SyncFileEntry* /*entry*/,
                                              const std::string& path, const std::string& name,
                                              bool changed, bool& /*abort*/) {
  // With a valid own name and no names on disk in the tree the lookup is skipped.
  if (!changed && !tree_->HasNamesOnDisk()) return false;
  if (treeEntry == nullptr) return false;
  SyncFileEntry* parent = treeEntry->GetParentRaw();
  const FileEntryArray* children = parent != nullptr ? parent->GetChildrenArray() : nullptr;
  if (children == nullptr) return false;
  // Logs the collision and returns true, so the result can be handed straight back.
  const auto usedBy = [&](SyncFileEntry* other) {
    const SyncFileEntry::PathFmt treePath = treeEntry->GetFullPathFmt();
    const SyncFileEntry::PathFmt otherPath = other->GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Check fs duplicates for tree path %O, fs path \"%s\" is used by another "
             "entry %O",
             &share_->logTag, Obj(treePath), path.c_str(), Obj(otherPath));
    return true;
  };
  SyncFileEntry* byName = children->Find(name);
  // A sibling blocks its own name only while it is stored under it: "a.txt" kept on disk as
  // "a.Conflict.txt" leaves "a.txt" free.
  if (byName != nullptr && byName != treeEntry && byName->GetDiskNameView() == name &&
      byName->GetEffectiveState(false) == SyncFileEntry::kStateCreated) {
    return usedBy(byName);
  }
  // The opposite case: a sibling with some other own name that is stored under this one.
  SyncFileEntry* byDiskName = children->FindByDiskName(name);
  if (byDiskName != nullptr && byDiskName != treeEntry &&
      byDiskName->GetEffectiveState(false) == SyncFileEntry::kStateCreated) {
    return usedBy(byDiskName);
  }
  return false;
}

// Finds names that differ only in case, which matters just on storages that ignore it. A false
// result means "free" only while infoFailed is not set.
bool SyncFilesController::CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                                            const std::string& name, bool /*changed*/,
                                            bool& infoFailed) const {
  const std::shared_ptr<FSBridgeImplBase>& bridge = share_->bridge;
  if (bridge == nullptr || bridge->IsCaseSensitive()) return false;
  const SyncFileInfo anyCase = bridge->CreateFileInfo(path, 0);
  const SyncFileInfo exactCase = bridge->CreateFileInfo(path, kExactCaseQuery);
  if (IsLookupFailure(anyCase)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Unable to fetch file info for path \"%s\" while checking fs duplicates",
             &share_->logTag, path.c_str());
    // This is the search's abort flag; without it the false returned here would pass for a free
    // name.
    infoFailed = true;
    return false;
  }
  if (IsLookupFailure(exactCase)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Unable to fetch file info for path \"%s\" while checking fs duplicates (CS)",
             &share_->logTag, path.c_str());
    infoFailed = true;
    return false;
  }
  const bool missing = !anyCase.Exists();
  const bool missingExact = !exactCase.Exists();
  LogDebug(LogCategory::kFiles, "FC[%R]: Check fs duplicates, original: %s (%d %d)",
           &share_->logTag, path.c_str(), missing ? 1 : 0, missingExact ? 1 : 0);
  // Something answers to the name, but not in this spelling: with "Readme.txt" on disk,
  // "README.txt" is taken. An exact match is not a conflict here, as it can be the entry's own
  // file.
  if (!missing && missingExact) return true;
  if (!IsVirtualKind() || entry == nullptr) return false;
  // Such an entry lives in the folder of its absolute name on disk, so the candidate is tested
  // there and not at the path passed in.
  if (entry->HasAbsoluteDiskPath()) {
    const std::string folder = ParentOf(entry->GetNameOnDisk(), separator_);
    return bridge->IsFile(folder + separator_ + name);
  }
  // An entry of a virtual kind is expected to have an absolute path on disk.
  ASSERT_FAILED();
  return bridge->IsFile(entry->GetFullPath());
}

// ---- Repair and notices

bool SyncFilesController::FixSiblingConflictNames(SyncFileEntry* removedEntry) {
  // When no entry has a name on disk, no sibling can be waiting for its own name.
  if (!Settings().GetBool(TransferSettings::kFixConflictingPaths) || !tree_->HasNamesOnDisk()) {
    return false;
  }
  // The repair is a rename on the storage, so it is pointless where renames are not supported.
  if (share_->bridge != nullptr && !share_->bridge->SupportsRename()) return false;
  SyncFileEntry* parent = removedEntry->GetParentRaw();
  if (parent == nullptr) return false;
  // The top folder, which has no parent, is exempt from the state check.
  if (parent->GetParentRaw() != nullptr &&
      parent->GetEffectiveState(false) != SyncFileEntry::kStateCreated) {
    return false;
  }
  // The name being given up; copied now because the removed entry's name on disk is cleared
  // further down.
  const std::string removedName = removedEntry->GetDiskName();
  const FileEntryArray* children = parent->GetChildrenArray();
  if (children == nullptr) return false;
  SyncFileEntry* sibling = nullptr;
  // Stops at the first match, since only one sibling can take the freed name.
  for (uint32_t i = 0; i < children->Size() && sibling == nullptr; ++i) {
    SyncFileEntry* child = children->At(i);
    if (child == removedEntry || child->GetType() == SyncFileEntry::kTypeStream) continue;
    // System placeholders qualify even when they do not exist on disk.
    if (!child->ExistsOnDisk(false) && !child->IsSystemPlaceholder()) continue;
    if (!child->HasNameOnDisk()) continue;
    const std::string alternate = MakeAlternateName(child).name;
    // Removing "readme.txt" frees the name for "README.txt" stored as "README.Conflict.txt". A
    // sibling already stored under its alternate has nothing to repair.
    if (EqualsIgnoringCase(alternate, removedName) && child->GetNameOnDiskView() != alternate) {
      sibling = child;
    }
  }
  if (sibling == nullptr) return false;
  // Done only once a sibling is found; in the other cases the removed entry keeps its name on
  // disk.
  removedEntry->ClearNameOnDisk();
  const SyncFileEntry::PathFmt path = sibling->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: Will try to fix conflict name for entry %O",
           &share_->logTag, Obj(path));
  QueueJob(15, std::make_unique<FixConflictNameJob>(*this, sibling), QueueJobParams());
  // True means the repair is queued, not that the sibling has its name back.
  return true;
}

void SyncFilesController::OnConflictNameSet(const std::string& path) {
  SyncFileEntry* entry = FindEntryByDiskPath(std::string(RelativePathView(path)));
  if (entry == nullptr) return;
  if (entry->HasAbsoluteDiskPath()) {
    const std::string diskName = entry->GetNameOnDisk();
    const size_t last = diskName.rfind(separator_);
    // A view into diskName, which therefore has to be a local copy that outlives it.
    const std::string_view lastComponent =
        std::string_view(diskName).substr(last == std::string::npos ? 0 : last + 1);
    // The entry is stored elsewhere but under its own name, so there is no conflict to report.
    if (lastComponent == entry->GetNameView()) return;
  }
  listener_->OnFileConflict(entry);
}

// ---- Named streams found on disk

void SyncFilesController::ProcessAlternateStreams(SyncFileEntry* fileEntry,
                                                  const SyncFileInfo& fileInfo,
                                                  const ScanContext& context) {
  // Names accepted from the listing, compared afterwards with the entries' names on disk to find
  // streams that are gone.
  std::set<std::string> seen;
  const std::string filePath = fileEntry->GetFullPath();
  for (const FileInfoImplBase::Stream& stream : fileInfo.GetStreams()) {
    // Listed by their names within the user namespace.
    const std::string& name = stream.name;
    const FileEntryArray* children = fileEntry->GetChildrenArray();
    SyncFileEntry* streamEntry = nullptr;
    if (children != nullptr) {
      streamEntry = children->Find(name);
      if (streamEntry == nullptr) streamEntry = children->FindByDiskName(name);
      // A child of another type with the same name is no match; the stream is then treated as new
      // and has to pass the white list.
      if (streamEntry != nullptr && streamEntry->GetType() != SyncFileEntry::kTypeStream) {
        streamEntry = nullptr;
      }
    }
    if (streamEntry != nullptr) {
      // Known streams are only tested for being ignored; the white list decides about new ones
      // alone.
      if (streamEntry->IsIgnored()) continue;
      if (streamEntry->GetDiskNameView() != name) {
        LogDebug(LogCategory::kFiles, "FC[%R]: found conflict name \"%s\" for stream \"%s\"",
                 &share_->logTag, streamEntry->GetNameCStr(), name.c_str());
      }
    } else if (!streamWhiteList.IsMatch(name)) {
      continue;
    }
    seen.insert(name);
    LogDebug(LogCategory::kFiles, "FC[%R]: processing alternate stream \"%s\" for file \"%s\"",
             &share_->logTag, name.c_str(), filePath.c_str());
    FSEvent event;
    event.path = filePath + separator_ + name;
    event.relative = fileEntry->GetFullPathVector();
    event.relative.Append(name);
    // Null for a stream that has no entry yet; the parent then tells where it belongs.
    event.entry = streamEntry;
    event.parent = fileEntry;
    // The listing that named the stream stands for it until its job reads it.
    event.info = std::make_shared<SyncFileInfo>(fileInfo);
    QueueNewEntryJob(event, SyncFileEntry::kTypeStream, context);
  }
  const FileEntryArray* children = fileEntry->GetChildrenArray();
  if (children == nullptr) return;
  // Collected first and reported afterwards, so a handler that changes the children cannot upset
  // the loop over them.
  std::vector<SyncFileEntry*> missing;
  for (uint32_t i = 0; i < children->Size(); ++i) {
    SyncFileEntry* child = children->At(i);
    if (child->GetType() != SyncFileEntry::kTypeStream || !child->ExistsOnDisk(false)) continue;
    // Compared by the name on disk, because that is how the storage lists a stream renamed for a
    // conflict.
    if (seen.count(child->GetDiskName()) != 0) continue;
    // Streams with this flag are not reported missing even when the listing lacks them.
    if (child->HasFlag(1, SyncFileEntry::kStreamInFile)) continue;
    missing.push_back(child);
  }
  const FilesControllerStrategy::Ptr current = strategy;
  for (SyncFileEntry* child : missing) current->OnStreamMissing(child);
}
