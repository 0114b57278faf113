// The archive's scans: expiry by age, confirmation of index entries, the
// import of unknown files from their metadata, and the purge.

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/UrlUtil.h"

namespace {

constexpr int32_t kNoRevision = 0x7FFFFFFF;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// An object's original path is written percent-encoded (a header value
// carries ASCII only); records of earlier versions hold it raw. A value of
// nothing but unreserved bytes, "/" and whole "%XX" escapes is decoded; any
// other is such a raw record and taken as it stands.
std::string ReadObjectOriginalPath(const std::string& stored) {
  // "docs/a%20b.txt" passes and decodes to "docs/a b.txt"; "docs/a b.txt" stops at the space and
  // "100%" at the incomplete escape, and both come back unchanged. The whole value is checked
  // first, so it is not decoded in part.
  for (size_t i = 0; i < stored.size(); ++i) {
    const char c = stored[i];
    if (c == '%') {
      if (i + 2 >= stored.size() || !IsHexDigit(stored[i + 1]) || !IsHexDigit(stored[i + 2])) {
        return stored;
      }
      i += 2;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
               c != '~' && c != '/') {
      return stored;
    }
  }
  return UrlDecode(stored);
}

}  // namespace

// Reads the metadata stream only when asked to and when the bridge supports streams. A stream that
// is missing, empty or not a dictionary is not reported; dict_ is simply not filled.
SyncTrashFolder::TrashFileInfo::TrashFileInfo(SyncFileInfo info, bool readMetadata,
                                              const ShareContext& share)
    : info_(std::move(info)) {
  if (!readMetadata || share.bridge == nullptr || !share.bridge->SupportsStreams()) return;
  const std::shared_ptr<SyncHandle> stream = share.bridge->CreateHandle(
      info_.GetPath() + share.bridge->GetPathSeparator() + kMetadataStreamName, 5);
  if (stream == nullptr || !stream->Open(0)) return;
  char buffer[kMaxMetadataSize];
  const uint32_t read = stream->Read(buffer, sizeof(buffer));
  stream->Close();
  if (read == 0) return;
  BencEntity parsed = BencodedDict::FromBytes(buffer, read);
  if (parsed.IsDict()) dict_ = std::move(parsed);
}

// ---- the scan state

void SyncTrashFolder::ScanContext::Begin(SyncTrashFolder* owner) {
  std::lock_guard<std::recursive_mutex> guard(owner->mutex_);
  // Scans do not overlap: the context must be free and hold no records of an earlier walk.
  // AddFileInfo, Flush and Purge do nothing while owner_ is null.
  if (owner_ != nullptr || !pending_.empty()) ASSERT_FAILED();
  owner_ = owner;
  removed_.clear();
  totalCount_ = 0;
  totalSize_ = 0;
  deletedCount_ = 0;
  purgedCount_ = 0;
}

void SyncTrashFolder::ScanContext::AddFileInfo(TrashFileInfo record) {
  if (owner_ == nullptr) return;
  // Counts files met on disk, indexed or not. A negative size counts as 0, since the cast to
  // unsigned would turn -1 into a huge number.
  totalCount_ += 1;
  totalSize_ += static_cast<uint64_t>(std::max<int64_t>(record.GetInfo().GetSize(), 0));
  pending_.push_back(std::move(record));
  // Working in batches takes mutex_ once per batch, not once per file.
  if (pending_.size() >= kBatchSize) Flush();
}

// Settles the collected files: an indexed one is confirmed by clearing kNotSeen, so Purge keeps
// it; an unknown one is imported from its file-system metadata or, failing that, from its metadata
// stream. A file with neither is counted but not indexed.
void SyncTrashFolder::ScanContext::Flush() {
  if (owner_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
  for (const TrashFileInfo& record : pending_) {
    const std::string path = owner_->GetRelativeTrashPath(record.GetInfo().GetPath());
    Node* node = owner_->tree_ != nullptr ? owner_->tree_->Find(path) : nullptr;
    if (node != nullptr && node->GetInfo() != nullptr) {
      DeletedFile* file = node->GetInfo();
      if ((file->flags & kReserved) == 0) file->flags &= static_cast<uint8_t>(~kNotSeen);
    } else if (!record.GetInfo().GetFSMeta().IsEmpty()) {
      ImportFromFSMeta(path, record);
    } else if (record.GetDict().IsDict()) {
      ImportFromDict(path, record);
    }
  }
  pending_.clear();
}

// A file reserved for a restore must not be deleted from under it, however old it is. Files the
// index does not know may go.
bool SyncTrashFolder::ScanContext::MayDelete(const SyncFileInfo& info) {
  if (owner_ == nullptr) return true;
  std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
  const Node* node = owner_->tree_ != nullptr
                         ? owner_->tree_->Find(owner_->GetRelativeTrashPath(info.GetPath()))
                         : nullptr;
  return node == nullptr || node->GetInfo() == nullptr || (node->GetInfo()->flags & kReserved) == 0;
}

// Only marks the version: it is no longer offered for restores, while its removal from the index
// waits for Purge.
void SyncTrashFolder::ScanContext::MarkGone(const SyncFileInfo& info) {
  if (owner_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
  Node* node = owner_->tree_ != nullptr
                   ? owner_->tree_->Find(owner_->GetRelativeTrashPath(info.GetPath()))
                   : nullptr;
  if (node != nullptr && node->GetInfo() != nullptr) node->GetInfo()->flags |= kGoneFromDisk;
}

// Covers versions the walk could not list. If the folder is missing, those not reserved are marked
// gone; after another error they count as seen, because Purge would otherwise drop versions whose
// files may still be there.
bool SyncTrashFolder::ScanContext::MarkSubtree(const std::string& folder, const ErrorInfo& error) {
  if (owner_ == nullptr || owner_->tree_ == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
  const std::string path = owner_->GetRelativeTrashPath(folder);
  // The archive folder itself has an empty relative path, for which Find returns null, so the root
  // is taken directly.
  Node* start = path.empty() ? owner_->tree_->GetRoot() : owner_->tree_->Find(path);
  if (start == nullptr) return false;
  const bool missing = error.IsFileNotFound();
  const std::function<void(Node*)> mark = [&](Node* node) {
    if (DeletedFile* file = node->GetInfo(); file != nullptr) {
      if (missing) {
        if ((file->flags & kReserved) == 0) file->flags |= kGoneFromDisk;
      } else {
        file->flags &= static_cast<uint8_t>(~kNotSeen);
      }
    }
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) mark(node->GetChild(i));
  };
  mark(start);
  return true;
}

void SyncTrashFolder::ScanContext::Import(const std::string& path, const TrashFileInfo& record,
                                          const ByteVector& key, const std::string& original,
                                          int32_t version, const std::string& metaText) {
  LogDebug(LogCategory::kFiles, "Trash: found unknown file \"%s\" with vqz meta %s",
           record.GetInfo().GetPath().c_str(), metaText.c_str());
  DeletedFile* added =
      owner_->AddFile(original, path, SyncTrashFolderKey(key), record.GetInfo().GetMTime(), 0,
                      record.GetInfo().GetSize(), version);
  // The walk has just met this file; with kNotSeen left on, the Purge of this same scan would drop
  // it. kUnsaved stays set, so SaveToDb writes the row.
  if (added != nullptr) added->flags &= static_cast<uint8_t>(~kNotSeen);
}

void SyncTrashFolder::ScanContext::ImportFromDict(const std::string& path,
                                                  const TrashFileInfo& record) {
  const BencEntity& dict = record.GetDict();
  if (!dict.IsDict() || dict.GetMapUnchecked().empty()) return;
  const std::string hash = dict.AsDict().GetString("vqzhash");
  const int32_t revision = dict.AsDict().GetInt("vqzrev", kNoRevision);
  const std::string original = dict.AsDict().GetString("vqzorigpath");
  const auto otime = static_cast<uint64_t>(dict.AsDict().GetInt64("vqzotime", 0));
  const std::string json = dict.ToJsonString();
  const char* filePath = record.GetInfo().GetPath().c_str();
  // The original path is where a restore writes: only a relative path of
  // plain components is taken.
  if ((otime == 0 && hash.empty()) || revision == kNoRevision ||
      !IsValidRelativePath(original, owner_->GetSeparator())) {
    LogDebug(LogCategory::kFiles,
             "Trash: found unknown file \"%s\" with vqz meta %s, but coudn't parse it", filePath,
             json.c_str());
    return;
  }
  // The hash wins over the event id when both are stored. A hash that cannot be parsed ends the
  // import without falling back to the event id.
  ByteVector key = SyncTrashFolderKey::FromOtime(otime).GetBytes();
  if (!hash.empty()) {
    key = FSMeta::ParseHexParts(*owner_->share_, hash).hash;
    if (key.empty()) {
      LogDebug(LogCategory::kFiles,
               "Trash: found unknown file \"%s\" with vqz meta %s, but coudn't parse hash",
               filePath, json.c_str());
      return;
    }
  }
  Import(path, record, key, original, revision, json);
}

void SyncTrashFolder::ScanContext::ImportFromFSMeta(const std::string& path,
                                                    const TrashFileInfo& record) {
  const FSMeta& meta = record.GetInfo().GetFSMeta();
  const FSMetaImplBase& values = *meta.GetImpl();
  // The hash and original path may be stored under a plain or a dashed name; the plain one is
  // tried first, as with the revision below.
  const auto text = [&values](const char* key, const char* dashed) {
    std::optional<std::string> value = values.GetString(key, false);
    return value ? value : values.GetString(dashed, false);
  };
  const std::optional<std::string> hash = text("vqzhash", "vqz-hash");
  std::optional<std::string> original = text("vqzorigpath", "vqz-orig-path");
  if (original) original = ReadObjectOriginalPath(*original);
  std::optional<uint64_t> revision = values.GetNumber("vqzrev");
  if (!revision) revision = values.GetNumber("vqz-rev");
  const std::optional<uint64_t> otime = values.GetNumber("vqzotime");
  // Without these three values the metadata does not describe an archived version, and the file is
  // passed over silently; an incomplete set is logged below.
  if (!hash && !original && !revision) return;
  const char* filePath = record.GetInfo().GetPath().c_str();
  if (!revision || !original || !IsValidRelativePath(*original, owner_->GetSeparator()) ||
      (!hash && !otime)) {
    LogDebug(LogCategory::kFiles,
             "Trash: found unknown file \"%s\" with vqz meta %O, but coudn't parse it", filePath,
             &meta);
    return;
  }
  ByteVector key;
  if (hash) {
    key = FSMeta::ParseHexParts(*owner_->share_, *hash).hash;
    if (key.empty()) {
      LogDebug(LogCategory::kFiles,
               "Trash: found unknown file \"%s\" with vqz meta %O, but coudn't parse hash",
               filePath, &meta);
      return;
    }
  } else {
    key = SyncTrashFolderKey::FromOtime(*otime).GetBytes();
  }
  Import(path, record, key, *original, static_cast<int32_t>(*revision), meta.ToString());
}

// Relies on a finished walk: a version neither seen nor reserved is taken for lost. A reserved one
// stays although unseen, but one marked gone is dropped in either case. Survivors get kNotSeen
// again, so the next scan has to confirm them anew.
void SyncTrashFolder::ScanContext::Purge() {
  if (owner_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
  KeyMap& map = owner_->keyMap_;
  for (auto list = map.begin(); list != map.end();) {
    std::vector<DeletedFile*> kept;
    for (DeletedFile* file : list->second) {
      const bool gone = (file->flags & kGoneFromDisk) != 0;
      const bool unseen = (file->flags & (kReserved | kNotSeen)) == kNotSeen;
      if (!gone && !unseen) {
        file->flags |= kNotSeen;
        kept.push_back(file);
        continue;
      }
      owner_->managedCount_ -= 1;
      owner_->managedSize_ -= file->size;
      // Path and key are read before RemoveNodeAndPrune drops the version. For an event id key the
      // hash is reported as empty.
      removed_.push_back({file->GetPath(owner_->tree_->GetSeparator()),
                          (file->flags & kOtimeKey) != 0 ? ByteVector() : list->first});
      if (gone) deletedCount_ += 1;
      // Includes the deleted ones: two files deleted by age plus three versions not found give a
      // deleted count of 2 and a purged count of 5.
      purgedCount_ += 1;
      owner_->RemoveNodeAndPrune(file->node);
    }
    if (kept.empty()) {
      list = map.erase(list);
    } else {
      list->second = std::move(kept);
      ++list;
    }
  }
}

// Flush has to come before Purge: files in the last, partly filled batch would otherwise count as
// unseen and be dropped. Both lock mutex_ again, which a recursive mutex allows; holding it
// throughout keeps a restore from taking a version in between.
void SyncTrashFolder::ScanContext::End(std::vector<RemovedEntry>& removed) {
  std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
  Flush();
  Purge();
  removed = std::move(removed_);
  removed_.clear();
  owner_ = nullptr;
}

// ---- the walk

bool SyncTrashFolder::IsExpired(int64_t mtime) const {
  // With 30 days the limit is 2592000 seconds, and a file exactly that old is kept. The product is
  // formed in 64 bits because it would overflow a signed 32-bit value from 24856 days on. Callers
  // rule out 0 days, which would expire whatever is older than now.
  return static_cast<int64_t>(GetTrashTtl()) * 86400 < CachedWallClockSeconds() - mtime;
}

// Returns true only after a completed scan, and removed is filled only then. The walk deletes and
// marks; End turns the marks into index changes.
bool SyncTrashFolder::Scan(std::vector<RemovedEntry>& removed) {
  if (share_ == nullptr || share_->bridge == nullptr || archivePath_.empty() ||
      !share_->bridge->IsDirectory(archivePath_)) {
    LogDebug(LogCategory::kFiles, "Trash: scan for folder \"%s\" skipped, trash is missing",
             archivePath_.c_str());
    return false;
  }
  if (!useTrash_) {
    LogDebug(LogCategory::kFiles, "Trash: scan for folder \"%s\" skipped, trash is disabled",
             archivePath_.c_str());
    return false;
  }
  // A maximum age of 0 keeps everything: no walk, and no purge either, so
  // archived versions stay indexed and restorable.
  const int32_t ttl = GetTrashTtl();
  if (ttl == 0) {
    LogDebug(LogCategory::kFiles, "Trash: scan for folder \"%s\" skipped, max file age = 0 days",
             archivePath_.c_str());
    return false;
  }
  LogDebug(LogCategory::kFiles, "Trash: scan for folder \"%s\" started, max file age = %d days",
           archivePath_.c_str(), ttl);
  scan_.Begin(this);
  WalkFolder(archivePath_, {});
  // An interrupted walk must not reach End: versions it did not get to still carry kNotSeen, and
  // Purge would drop them.
  if (stopping_) {
    LogDebug(LogCategory::kFiles, "Trash: scan for folder \"%s\" aborted due to shutdown",
             archivePath_.c_str());
    return false;
  }
  scan_.End(removed);
  // Metadata streams are read until one scan has completed; later scans skip that read.
  firstScanPending_ = false;
  LogDebug(LogCategory::kFiles,
           "Trash: scan for folder \"%s\" finished. Files: actual count = %u, actual size = %Lu. "
           "Deleted: from disk = %u, from cache = %u.",
           archivePath_.c_str(), scan_.GetTotalCount(), scan_.GetTotalSize(),
           scan_.GetDeletedCount(), scan_.GetPurgedCount());
  return true;
}

// Sets result to false when the file stays, which keeps WalkFolder's caller from deleting the
// folder; otherwise result is left as it is. A deleted file is not passed to AddFileInfo, so the
// scan's totals leave it out.
void SyncTrashFolder::DeleteExpired(const SyncFileInfo& info, bool& result) {
  if (IsExpired(info.GetMTime()) && scan_.MayDelete(info)) {
    LogDebug(LogCategory::kFiles, "Trash:Removing file %s from sync trash", info.GetPath().c_str());
    const std::shared_ptr<SyncHandle> file =
        share_->bridge->CreateHandle(info.GetPath(), info.IsSymlink() ? 3 : 1);
    ErrorInfo error;
    // Only a file that is really gone counts as deleted; one that stays is
    // kept, counted and stays indexed.
    if (file != nullptr && (file->Delete(false, &error) || error.IsFileNotFound())) {
      scan_.MarkGone(info);
      return;
    }
  }
  scan_.AddFileInfo(TrashFileInfo(info, firstScanPending_, *share_));
  result = false;
}

// Returns true when nothing was left in the folder, which tells the calling level to delete it.
// Scan ignores the result, so the archive folder itself stays. Files named in keep are exempt from
// expiry at any depth.
bool SyncTrashFolder::WalkFolder(const std::string& folder,
                                 const std::unordered_set<std::string>& keep) {
  if (GetTrashTtl() == 0 || share_ == nullptr || share_->bridge == nullptr) return false;
  const FSBridgeImplBase& bridge = *share_->bridge;
  DirectoryEnum listing = bridge.CreateDirectoryEnum(folder, 2);
  const SyncFileInfo parent = bridge.CreateFileInfo(folder, 0);
  bool result = true;
  while (!listing.IsEmpty()) {
    if (stopping_) return false;
    if (listing->GetError().IsError()) {
      const ErrorInfo error = listing->GetError();
      scan_.MarkSubtree(folder, error);
      LogDebug(LogCategory::kFiles, "Trash: walk dir failed for folder \"%s\" failed, error = %O",
               folder.c_str(), &error);
      return false;
    }
    const std::string name = listing->GetName();
    const SyncFileInfo info = bridge.CreateChildFileInfo(name, parent);
    if (info.IsFile() && keep.count(name) != 0) {
      scan_.AddFileInfo(TrashFileInfo(info, firstScanPending_, *share_));
    } else if (info.IsDirectory()) {
      const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(info.GetPath(), 2);
      // The subfolder is walked even if its handle is null. One that keeps a file or cannot be
      // deleted makes this folder stay too.
      if (WalkFolder(info.GetPath(), keep) && handle != nullptr && handle->Delete(false, nullptr)) {
        LogDebug(LogCategory::kFiles, "Trash: removing folder %s from sync trash",
                 info.GetPath().c_str());
      } else {
        result = false;
      }
    } else {
      DeleteExpired(info, result);
    }
    listing.MoveNext();
  }
  return result;
}

// Walks the archive with a stack of folders instead of recursion. maxVisited bounds the entries
// looked at, files and folders alike, and searchedAll tells whether the answer is complete; it is
// false on the early return.
std::vector<std::pair<std::string, int64_t>> SyncTrashFolder::FindUnindexedFilesOfSize(
    uint64_t size, size_t limit, size_t maxVisited, bool* searchedAll) {
  std::vector<std::pair<std::string, int64_t>> found;
  if (searchedAll != nullptr) *searchedAll = false;
  if (limit == 0 || archivePath_.empty() || share_ == nullptr || share_->bridge == nullptr) {
    return found;
  }
  bool whole = true;
  const FSBridgeImplBase& bridge = *share_->bridge;
  std::vector<std::string> folders{archivePath_};
  size_t visited = 0;
  while (!folders.empty() && visited < maxVisited && !stopping_) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DirectoryEnum listing = bridge.CreateDirectoryEnum(folder, 2);
    const SyncFileInfo parent = bridge.CreateFileInfo(folder, 0);
    while (!listing.IsEmpty() && !listing->GetError().IsError() && visited < maxVisited) {
      ++visited;
      const SyncFileInfo info = bridge.CreateChildFileInfo(listing->GetName(), parent);
      if (info.IsDirectory()) {
        folders.push_back(info.GetPath());
      } else if (info.IsFile() && static_cast<uint64_t>(info.GetSize()) == size) {
        // The lock covers one lookup and not the listing, so the index stays usable during disk
        // access.
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        const Node* node =
            tree_ != nullptr ? tree_->Find(GetRelativeTrashPath(info.GetPath())) : nullptr;
        if (node == nullptr || node->GetInfo() == nullptr) {
          found.emplace_back(info.GetPath(), info.GetMTime());
        }
      }
      listing.MoveNext();
    }
    // Left unlisted: cut off by the bound, or an error other than a folder
    // that went away meanwhile.
    if (!listing.IsEmpty() && !listing->GetError().IsFileNotFound()) whole = false;
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  // The cut comes after the sort, so the newest survive: a limit of 2 over times 100, 300 and 200
  // keeps 300 and 200 and reports an incomplete search.
  if (found.size() > limit) {
    found.resize(limit);
    whole = false;
  }
  // Folders still on the stack were not looked into. Reaching maxVisited exactly on the last entry
  // of the last folder still counts as complete.
  if (searchedAll != nullptr) *searchedAll = whole && folders.empty() && !stopping_;
  return found;
}
