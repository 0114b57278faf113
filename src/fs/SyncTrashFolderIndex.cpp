// The archive's version index: the tree by archive path, the key map, the
// restore side and the rows of deleted_files2.

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>

#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SQLiteRow.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"

namespace {

// Brings a signed time into the 32 bits an index entry keeps. A negative time becomes kNoTime,
// which AddFile refuses as an mtime, and a time past 0xFFFFFFFF stops there instead of wrapping
// round.
uint32_t ClampTime(int64_t time) {
  if (time < 0) return SyncTrashFolder::DeletedFile::kNoTime;
  return time > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(time);
}

int64_t WidenTime(uint32_t time) {
  return time == SyncTrashFolder::DeletedFile::kNoTime ? -1 : static_cast<int64_t>(time);
}

// Calls visit(component) for each component of path split at separator.
template <class Visit>
void ForEachComponent(std::string_view path, char separator, Visit visit) {
  // With "a/b/c" the visitor gets "a" and "b" with false and "c" with true, so the second argument
  // marks the last component. Empty parts are passed on too: "a//b" has an empty one in the
  // middle. A visitor that returns false ends the walk.
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(separator, start);
    if (!visit(path.substr(start,
                           end == std::string_view::npos ? std::string_view::npos : end - start),
               end == std::string_view::npos)) {
      return;
    }
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

// ---- versions and the tree

void SyncTrashFolder::DeletedFile::Serialize(BencodedDict& dict, char separator) const {
  if (addTime != 0) dict.InsertInt64("addtime", addTime);
  dict.InsertUtf8String("lpath", GetPath(separator));
  dict.InsertInt64("mtime", mtime);
  dict.InsertInt64("size", static_cast<int64_t>(size));
}

// Climbs from the version's node to the root and joins the names in reverse. The root has no
// parent and adds no name: nodes c, b and a give "a/b/c".
std::string SyncTrashFolder::DeletedFile::GetPath(char separator) const {
  std::vector<const char*> names;
  for (const Node* at = node; at != nullptr && at->GetParent() != nullptr; at = at->GetParent()) {
    names.push_back(at->GetName());
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!path.empty()) path += separator;
    path += *name;
  }
  return path;
}

// AddFile clears originalPath when it matches the place in the tree, so an empty one stands for
// GetPath() here.
PathVector SyncTrashFolder::DeletedFile::GetOriginalPath(char separator) const {
  return PathVector::FromString(originalPath.empty() ? GetPath(separator) : originalPath,
                                separator);
}

// An empty path gives null, not the root. The node found may be a mere folder on the way to
// others; one that holds a version has a non-null GetInfo().
SyncTrashFolder::Node* SyncTrashFolder::FilesTree::Find(std::string_view path) const {
  Node* node = GetRoot();
  if (path.empty()) return nullptr;
  ForEachComponent(path, separator_, [&node](std::string_view component, bool) {
    node = node->FindChild(component);
    return node != nullptr;
  });
  return node;
}

SyncTrashFolder::Node* SyncTrashFolder::FilesTree::FindParent(std::string_view path) const {
  const size_t last = path.rfind(separator_);
  return last == std::string_view::npos ? GetRoot() : Find(path.substr(0, last));
}

// Creates missing folder nodes on the way and hands the version over to the last one. The back
// link file->node has to be set before the move, because file is empty afterwards.
SyncTrashFolder::Node* SyncTrashFolder::FilesTree::Insert(std::string_view path,
                                                          std::unique_ptr<DeletedFile> file) {
  if (path.empty()) return nullptr;
  Node* node = GetRoot();
  ForEachComponent(path, separator_, [&node](std::string_view component, bool) {
    node = node->FindOrAddChild(component);
    return node != nullptr;
  });
  if (node == nullptr) return nullptr;
  file->node = node;
  node->SetInfo(std::move(file));
  return node;
}

// Uses the first 8 bytes of the key as its hash value, which covers the whole of an event id key.
// Shorter keys share the value 0 and are told apart by comparison.
size_t SyncTrashFolder::KeyHash::operator()(const ByteVector& key) const {
  uint64_t value = 0;
  if (key.size() >= sizeof(value)) std::memcpy(&value, key.data(), sizeof(value));
  return static_cast<size_t>(value);
}

// ---- adding and taking out

SyncTrashFolder::DeletedFile* SyncTrashFolder::AddFile(const std::string& originalPath,
                                                       const std::string& path,
                                                       const SyncTrashFolderKey& key, int64_t mtime,
                                                       int64_t addTime, int64_t size,
                                                       int32_t version) {
  if (key.IsEmpty()) return nullptr;
  auto file = std::make_unique<DeletedFile>();
  file->mtime = ClampTime(mtime);
  file->addTime = addTime <= 0 ? 0 : ClampTime(addTime);
  file->size = static_cast<uint64_t>(size);
  file->originalPath = originalPath;
  file->version = version;
  // A new version still has to be written by SaveToDb and confirmed by a scan; LoadFromDb and
  // Import clear the flag that does not apply to them.
  file->flags = kUnsaved | kNotSeen;
  if (file->mtime == DeletedFile::kNoTime || size == -1) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (tree_ == nullptr) return nullptr;
  const char separator = tree_->GetSeparator();
  // Both paths name places under the archive and the folder root: a path
  // that climbs out of either never enters the index.
  if (!IsValidRelativePath(path, separator) ||
      (!originalPath.empty() && !IsValidRelativePath(originalPath, separator))) {
    LogDebug(LogCategory::kFiles, "Trash: Won't add new entry with path \"%s\" - path is invalid",
             path.c_str());
    return nullptr;
  }
  if (tree_->Find(path) != nullptr && tree_->Find(path)->GetInfo() != nullptr) {
    LogDebug(LogCategory::kFiles, "Trash: Won't add new entry with path \"%s\" - path is in use",
             path.c_str());
    return nullptr;
  }
  ++managedCount_;
  managedSize_ += file->size;
  // During a scan the walk counts files in AddFileInfo, and Flush may bring the same file here
  // through Import; adding it to the scan's totals again would count it twice.
  if (!scan_.IsRunning()) {
    scan_.totalCount_ += 1;
    scan_.totalSize_ += file->size;
  }
  DeletedFile* added = file.get();
  tree_->Insert(path, std::move(file));
  // An original path equal to the archive path, as written or after being split and joined, need
  // not be kept twice.
  if (added->originalPath == path ||
      PathVector::FromString(added->originalPath, separator).Join(0, separator) == path) {
    added->originalPath.clear();
  }
  // Versions with the same key share one list, in the order they were added. The key pointer leads
  // to the map's own copy and is good while that list stays in the map.
  auto list = keyMap_.try_emplace(key.GetBytes()).first;
  list->second.push_back(added);
  added->key = &list->first;
  if (key.IsOtime()) {
    added->flags |= kOtimeKey;
    LogDebug(LogCategory::kFiles, "Trash: Added file with path \"%s\" and ot %Lu", path.c_str(),
             key.GetOtime());
  } else {
    LogDebug(LogCategory::kFiles, "Trash: Added file with path \"%s\" and hash %O", path.c_str(),
             &key.GetBytes());
  }
  return added;
}

// Looks up by content hash or, for an entry without one, by the event id of its rename record,
// which counts only if this agent owns it. Takes no lock: the caller holds mutex_ for as long as
// it uses the result, which points into keyMap_.
std::vector<SyncTrashFolder::DeletedFile*>* SyncTrashFolder::GetVersionsForEntry(
    const SyncFileEntry& entry) {
  ByteVector key = entry.GetHashVector();
  if (key.empty()) {
    const auto [owner, otime] = entry.GetRenameInfo();
    if ((owner == 0 && otime == 0) || share_ == nullptr || owner != share_->agentKey) {
      return nullptr;
    }
    key = SyncTrashFolderKey::FromOtime(otime).GetBytes();
  }
  const auto list = keyMap_.find(key);
  return list == keyMap_.end() ? nullptr : &list->second;
}

SyncTrashFolder::ArchivedVersion SyncTrashFolder::MakeRecord(DeletedFile* file) const {
  ArchivedVersion record;
  // Versions of an archive without a path are nowhere on disk.
  if (file == nullptr || archivePath_.empty()) return record;
  record.path = archivePath_ + tree_->GetSeparator() + file->GetPath(tree_->GetSeparator());
  record.mtime = WidenTime(file->mtime);
  record.size = file->size;
  record.file = file;
  return record;
}

namespace {

// A version is on offer unless a restore has reserved it or a scan has found its file gone.
bool IsAvailable(const SyncTrashFolder::DeletedFile* file) {
  return (file->flags & (SyncTrashFolder::kReserved | SyncTrashFolder::kGoneFromDisk)) == 0;
}

}  // namespace

bool SyncTrashFolder::HasArchivedVersion(const SyncFileEntry& entry) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto* list = GetVersionsForEntry(entry);
  return list != nullptr && std::any_of(list->begin(), list->end(), IsAvailable);
}

// Hands out the earliest added version that is free and reserves it under the same lock, so two
// callers cannot get the same one. ReleaseArchivedVersion gives it back; RemoveRestoredVersion
// drops it once it has been restored.
SyncTrashFolder::ArchivedVersion SyncTrashFolder::TakeArchivedVersion(const SyncFileEntry& entry) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto* list = GetVersionsForEntry(entry);
  if (list == nullptr) return ArchivedVersion();
  const auto found = std::find_if(list->begin(), list->end(), IsAvailable);
  if (found == list->end()) return ArchivedVersion();
  (*found)->flags |= kReserved;
  return MakeRecord(*found);
}

SyncTrashFolder::ArchivedVersion SyncTrashFolder::FindArchivedVersion(
    const SyncTrashFolderKey& key) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto list = keyMap_.find(key.GetBytes());
  if (list == keyMap_.end()) return ArchivedVersion();
  const auto found = std::find_if(list->second.begin(), list->second.end(), IsAvailable);
  return found == list->second.end() ? ArchivedVersion() : MakeRecord(*found);
}

// The versions returned are not reserved. A limit of 0 yields none, because the limit is tested
// before the first push.
std::vector<SyncTrashFolder::ArchivedVersion> SyncTrashFolder::FindVersionsOfSize(
    const SyncTrashFolderKey& key, uint64_t size, size_t limit) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::vector<ArchivedVersion> found;
  const auto list = key.IsEmpty() ? keyMap_.end() : keyMap_.find(key.GetBytes());
  if (list == keyMap_.end()) return found;
  for (DeletedFile* file : list->second) {
    if (found.size() == limit) break;
    if (IsAvailable(file) && file->size == size) found.push_back(MakeRecord(file));
  }
  return found;
}

// Puts a taken version back on offer. Until then the reservation keeps it in the index, since
// Purge passes over reserved versions not marked gone.
void SyncTrashFolder::ReleaseArchivedVersion(const ArchivedVersion& version) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (version.file != nullptr) version.file->flags &= static_cast<uint8_t>(~kReserved);
}

// A restore writes to this path, so the relative part is checked again before it is joined: root
// "/data" and original "docs/a.txt" give "/data/docs/a.txt". An empty string means there is no
// place to restore to.
std::string SyncTrashFolder::GetRestorePath(const ArchivedVersion& version) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (version.file == nullptr || tree_ == nullptr || folderRoot_.empty()) return std::string();
  const char separator = tree_->GetSeparator();
  const std::string original = version.file->GetOriginalPath(separator).Join(0, separator);
  if (!IsValidRelativePath(original, separator)) return std::string();
  return folderRoot_ + separator + original;
}

// Leaves the version in the tree. A list that runs empty is erased with its key. False means the
// version is not filed under this key, and RemoveRestoredVersion then tries the event id.
bool SyncTrashFolder::RemoveFromKeyMap(const ByteVector& key, DeletedFile* file) {
  const auto list = keyMap_.find(key);
  if (list == keyMap_.end()) return false;
  const auto found = std::find(list->second.begin(), list->second.end(), file);
  if (found == list->second.end()) return false;
  list->second.erase(found);
  if (list->second.empty()) keyMap_.erase(list);
  return true;
}

// The version goes with its node's info, so callers read what they need from it first. Folder
// nodes left empty follow: taking out a lone "a/b/c.txt" removes c.txt, b and a and stops at the
// root.
void SyncTrashFolder::RemoveNodeAndPrune(Node* node) {
  node->SetInfo(nullptr);
  while (node->GetParent() != nullptr && node->GetChildCount() == 0 && node->GetInfo() == nullptr) {
    Node* parent = node->GetParent();
    parent->RemoveChild(node);
    node = parent;
  }
}

// Undoes AddFile for a taken version. If it is filed under neither key, the index, the counts and
// the rows stay untouched.
void SyncTrashFolder::RemoveRestoredVersion(const SyncFileEntry& entry,
                                            const ArchivedVersion& version) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  DeletedFile* file = version.file;
  if (file == nullptr || tree_ == nullptr) return;
  // The version was taken by the entry's hash or, without one in the hash's
  // list, by the event id of its rename record.
  const ByteVector hash = entry.GetHashVector();
  if (hash.empty() || !RemoveFromKeyMap(hash, file)) {
    const auto [owner, otime] = entry.GetRenameInfo();
    if (owner == 0 && otime == 0) {
      // Only a version taken by a key is handed back.
      if (hash.empty()) ASSERT_FATAL();
      return;
    }
    if (!RemoveFromKeyMap(SyncTrashFolderKey::FromOtime(otime).GetBytes(), file)) return;
  }
  // The path is built from the tree, so it must be read before RemoveNodeAndPrune. Rows use "/"
  // whatever the tree's separator is.
  rowsToDelete_.push_back(file->GetPath('/'));
  --managedCount_;
  managedSize_ -= version.size;
  if (!scan_.IsRunning()) {
    scan_.totalCount_ -= 1;
    scan_.totalSize_ -= version.size;
  }
  RemoveNodeAndPrune(file->node);
}

uint32_t SyncTrashFolder::GetManagedFiles() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return managedCount_;
}

uint64_t SyncTrashFolder::GetManagedSize() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return managedSize_;
}

int32_t SyncTrashFolder::GetFlags(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const Node* node = tree_ != nullptr ? tree_->Find(path) : nullptr;
  return node != nullptr && node->GetInfo() != nullptr ? node->GetInfo()->flags : -1;
}

std::string SyncTrashFolder::DescribeTree() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::string text;
  if (tree_ == nullptr) return text;
  const char separator = tree_->GetSeparator();
  // Lists a parent before its children: "a" holding "b" gives "a a/b ", with a space after each
  // path.
  const std::function<void(const Node*, const std::string&)> visit = [&](const Node* node,
                                                                         const std::string& path) {
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
      const Node* child = node->GetChild(i);
      const std::string childPath =
          path.empty() ? std::string(child->GetName()) : path + separator + child->GetName();
      text += childPath + ' ';
      visit(child, childPath);
    }
  };
  visit(tree_->GetRoot(), std::string());
  return text;
}

// ---- the database

void SyncTrashFolder::SaveToDb(SyncDb& db) {
  // mutex_ is not held during the writes: the unsaved state is copied out, written, and put back
  // if the write or commit failed. The index may change meanwhile, so RestoreUnsaved finds
  // versions by path, not by pointer.
  std::vector<SavedRow> rows;
  std::vector<std::string> removed;
  TakeUnsaved(rows, removed);
  bool written = false;
  bool committed = false;
  {
    // Released before mutex_ is taken again below (lock order: mutex_, then
    // the database's MainLock).
    const std::unique_lock<std::recursive_mutex> mainLock = db.MainLock();
    SQLiteTransaction transaction(db.GetMainDb());
    written = WriteSaved(db, rows, removed);
    // Nested in a caller's transaction, the caller's COMMIT decides.
    committed = transaction.HasBegun() ? transaction.End() : !db.GetMainDb().HasError();
  }
  if (!written || !committed) RestoreUnsaved(rows, std::move(removed));
}

void SyncTrashFolder::TakeUnsaved(std::vector<SavedRow>& rows, std::vector<std::string>& removed) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  removed = std::move(rowsToDelete_);
  rowsToDelete_.clear();
  if (tree_ == nullptr) return;
  const char separator = tree_->GetSeparator();
  for (const auto& [key, list] : keyMap_) {
    for (DeletedFile* file : list) {
      if ((file->flags & kUnsaved) == 0) continue;
      BencEntity data(BENC_DICT);
      file->Serialize(data.AsDict(), separator);
      rows.push_back(SavedRow{file->GetPath('/'), key, data.AsDict().Serialize(),
                              file->GetOriginalPath(separator).Join(0, separator), file->version,
                              file->GetPath(separator)});
      file->flags &= static_cast<uint8_t>(~kUnsaved);
    }
  }
}

void SyncTrashFolder::RestoreUnsaved(const std::vector<SavedRow>& rows,
                                     std::vector<std::string> removed) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto markUnsaved = [this](const std::string& indexPath) {
    Node* node = tree_ != nullptr ? tree_->Find(indexPath) : nullptr;
    if (node != nullptr && node->GetInfo() != nullptr) node->GetInfo()->flags |= kUnsaved;
  };
  for (const SavedRow& row : rows) markUnsaved(row.indexPath);
  // A removal deletes the path's row: a version there now must be written
  // after it again.
  const char separator = tree_ != nullptr ? tree_->GetSeparator() : '/';
  for (const std::string& path : removed) {
    std::string indexPath = path;
    std::replace(indexPath.begin(), indexPath.end(), '/', separator);
    markUnsaved(indexPath);
  }
  // Removals queued during the failed write go behind the older ones, so neither set is lost.
  removed.insert(removed.end(), std::make_move_iterator(rowsToDelete_.begin()),
                 std::make_move_iterator(rowsToDelete_.end()));
  rowsToDelete_ = std::move(removed);
}

// Deletes come before writes: a path restored and then archived again is in both lists, and the
// reverse order would delete its new row. The calls stand left of && so that one failure does not
// skip the rest.
bool SyncTrashFolder::WriteSaved(SyncDb& db, const std::vector<SavedRow>& rows,
                                 const std::vector<std::string>& removed) {
  bool written = true;
  for (const std::string& path : removed) written = db.DeleteDeletedFile(path) && written;
  SQLiteStatement statement;
  for (const SavedRow& row : rows) {
    written = db.WriteDeletedFile(row.originalPath, row.path, row.hash, row.data, row.revision,
                                  statement) &&
              written;
  }
  return written;
}

// Rebuilds the index through AddFile, so rows pass the same checks as new versions. Loaded
// versions keep kNotSeen, and the next completed scan drops those it does not confirm.
void SyncTrashFolder::LoadFromDb(SyncDb& db) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::vector<std::string> refused;
  SyncDb::RowIter rows = db.DeletedFileIter();
  for (SQLiteRow row = rows.Next(); row; row = rows.Next()) {
    if (stopping_) {
      LogDebug(LogCategory::kFiles, "Trash folder db read aborted due to shutdown");
      break;
    }
    std::string path;
    ByteVector hash;
    ByteVector data;
    std::string original;
    int32_t revision = 0;
    row.GetText(path).GetBlob(hash).GetBlob(data).GetText(original).GetInt(revision);
    // A row without data is passed over and stays in the table, unlike the refused ones.
    if (data.empty()) continue;
    bool parsed = false;
    const BencEntity dict = BencodedDict::Parse(data.data(), data.size(), &parsed);
    DeletedFile* added = nullptr;
    if (parsed && dict.IsDict()) {
      // A missing mtime or size becomes -1, which AddFile refuses, so the row is deleted at the
      // end.
      added = AddFile(original, path, SyncTrashFolderKey(hash), dict.AsDict().GetInt64("mtime", -1),
                      0, dict.AsDict().GetInt64("size", -1), revision);
    }
    if (added != nullptr) {
      added->flags &= static_cast<uint8_t>(~kUnsaved);
    } else {
      refused.push_back(path);
    }
  }
  rows = SyncDb::RowIter();
  if (refused.empty()) return;
  const std::unique_lock<std::recursive_mutex> mainLock = db.MainLock();
  SQLiteTransaction transaction(db.GetMainDb());
  for (const std::string& path : refused) db.DeleteDeletedFile(path);
}
