/*
 * Moves a folder's files into its archive and deletes those that cannot go there. MoveToTrash
 * builds the metadata for a key; MoveFileToTrash then clears the way, picks a free numbered name,
 * moves the file, writes the metadata stream and stamps the time; MoveToTrash indexes the version
 * last. ArchiveOrDelete enters at the move itself, without key or index entry, and DeleteFile
 * serves when there is no usable archive. The capabilities of the share's bridge (rename, folders,
 * streams, object metadata) choose the branches. SetRootPath must supply the share before a file
 * can be archived or deleted.
 */
#include "fs/SyncTrashFolder.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PathAccess.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FullFileIndexer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/PathUtil.h"
#include "util/Random.h"

// The object starts without settings, share or archive path, so EnsureTrashFolder returns false
// until SetRootPath has run with a known folder root.
SyncTrashFolder::SyncTrashFolder(bool useTrash, std::string folderRoot)
    : folderRoot_(std::move(folderRoot)), useTrash_(useTrash) {}

SyncTrashFolder::SyncTrashFolder(const SyncFilesController& controller, bool useTrash)
    : SyncTrashFolder(useTrash, controller.GetFolderRootPath()) {}

SyncTrashFolder::~SyncTrashFolder() = default;

// Falls back to '/' while no bridge is known, so the result can change once SetRootPath has set
// the share.
char SyncTrashFolder::GetSeparator() const {
  return share_ != nullptr && share_->bridge != nullptr ? share_->bridge->GetPathSeparator() : '/';
}

// Uses 30 until SetRootPath has supplied the settings.
int32_t SyncTrashFolder::GetTrashTtl() const {
  return settings_ != nullptr ? settings_->GetInt(TransferSettings::kSyncTrashTtl) : 30;
}

// Takes effect at the next EnsureTrashFolder call, which tests the switch before ready_. Switching
// off therefore stops archiving even when the folder is already there, and switching on creates
// nothing by itself.
void SyncTrashFolder::SetUseTrash(bool useTrash) {
  useTrash_ = useTrash;
}

void SyncTrashFolder::SetRootPath(const std::string& preferencesFolder,
                                  std::shared_ptr<TransferSettings> settings,
                                  std::shared_ptr<ShareContext> share) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    settings_ = std::move(settings);
    share_ = std::move(share);
    // Leaves the whole method, not just the block: the new settings and share are kept, but
    // archive path and index stay as they were and no folder is made.
    if (folderRoot_.empty()) return;
    // Taken from the first character of the preferences folder, not from the bridge: "/prefs"
    // gives "/prefs/Archive", while a path that begins with a backslash is joined with one.
    const char separator = !preferencesFolder.empty() && preferencesFolder[0] == '\\' ? '\\' : '/';
    // Without a preferences folder there is no archive: "/Archive" would be
    // at the machine's root.
    archivePath_ =
        preferencesFolder.empty() ? std::string() : preferencesFolder + separator + "Archive";
    // The map points at versions owned by the tree, so it is emptied before the tree is replaced;
    // otherwise its lists would point at freed entries. The totals describe the same index and
    // restart with it.
    keyMap_.clear();
    tree_ = std::make_unique<FilesTree>(archivePath_, GetSeparator());
    managedCount_ = 0;
    managedSize_ = 0;
  }
  // Runs after the mutex is released, because it queries the storage. When it is skipped under the
  // core lock, the next move makes the folder through the same call.
  if (!CoreLock::IsHeld()) EnsureTrashFolder();
}

bool SyncTrashFolder::EnsureTrashFolder() {
  // Tested before ready_, so an archive that was made earlier still counts as unusable once the
  // switch is off or the share is gone.
  if (archivePath_.empty() || !useTrash_ || share_ == nullptr || share_->bridge == nullptr) {
    return false;
  }
  if (ready_) return true;
  const FSBridgeImplBase& bridge = *share_->bridge;
  // A storage without folders has nothing to create, so the archive is ready at once.
  if (!bridge.SupportsFolders()) {
    ready_ = true;
    return true;
  }
  // Only a folder found there counts: a storage that cannot answer yet (a
  // cloud folder before its credentials, a failing service) is asked again
  // at the next move, or no file would reach the archive until a restart.
  const SyncFileInfo info = bridge.CreateFileInfo(archivePath_, 1);
  if (info.IsDirectory()) {
    ready_ = true;
    return true;
  }
  // Creation is tried only on a definite "not found". Another error, or a plain file at the
  // archive's path, ends here with ready_ still false, so the question is asked again next time.
  if (!info.IsNotFound()) return false;
  const std::shared_ptr<SyncHandle> folder = bridge.CreateHandle(archivePath_, 2);
  if (folder == nullptr || !folder->CreateItem(false, nullptr)) return false;
  ready_ = true;
  return true;
}

// Precondition: path is the archive path itself or lies below it; only lengths are compared, not
// the prefix. With "/p/Archive" (10 characters), "/p/Archive/docs/a.txt" is cut at 11 and gives
// "docs/a.txt". The archive path itself gives an empty string, and one character more, a lone
// separator, is a fatal error.
std::string SyncTrashFolder::GetRelativeTrashPath(const std::string& path) const {
  if (path.size() == archivePath_.size()) return std::string();
  if (path.size() == archivePath_.size() + 1) ASSERT_FATAL();
  return path.substr(archivePath_.size() + 1);
}

// The count is stored next to the hash in the metadata. It is 0 for an empty file, for an unknown
// size (-1) and while there are no settings.
uint32_t SyncTrashFolder::GetPieceCount(int64_t size) const {
  if (size < 1 || settings_ == nullptr) return 0;
  const auto setting = [this](uint64_t index) {
    return static_cast<uint64_t>(static_cast<int64_t>(settings_->GetInt(index)));
  };
  const uint64_t minimum = setting(TransferSettings::kTorrentMinPieceSize);
  // Keeps the range from being inverted: a minimum of 4 MiB with a maximum of 1 MiB becomes 4 MiB
  // for both.
  const uint64_t maximum = std::max(setting(TransferSettings::kTorrentMaxPieceSize), minimum);
  const uint64_t pieceSize = FullFileIndexer::CalcPieceSizeByPolicy(
      minimum, maximum, settings_->GetInt(TransferSettings::kTorrentPieceSizePolicy),
      static_cast<uint64_t>(size));
  return static_cast<uint32_t>(
      FullFileIndexer::CalcPieceCount(static_cast<uint64_t>(size), pieceSize));
}

bool SyncTrashFolder::MoveToTrash(const std::string& relativePath, const SyncTrashFolderKey& key,
                                  int64_t size, std::string& archivedPath, bool removeSource) {
  const std::string fullPath = AppendPathComponent(folderRoot_, relativePath);
  // EnsureTrashFolder already covers the switch; the second test catches a switch turned off by
  // another thread in the meantime. On this path archivedPath is left untouched.
  if (!EnsureTrashFolder() || !useTrash_) {
    // Kept only where the caller copies over it: a storage that renames
    // moves the new version into a place that must be free, as the
    // archive's own rename would have left it.
    if (!removeSource && SourceLeftByMove()) return true;
    const ErrorInfo error = DeleteFile(fullPath, SyncFileInfo::kTypeFile);
    if (!error.IsError()) return true;
    errno = error.system_error != 0 ? error.system_error : EIO;
    return false;
  }
  const FSBridgeImplBase& bridge = *share_->bridge;
  const bool objectMeta = bridge.SupportsFSMeta();
  const bool streams = bridge.SupportsStreams();
  BencEntity dict(BENC_DICT);
  FSMeta meta;
  if (key.IsOtime()) {
    if (objectMeta) {
      // An otime key starts from the metadata the file already carries and adds to it, while a
      // content key below starts from a fresh record and writes its hash there.
      meta = bridge.CreateFileInfo(fullPath, 1).GetFSMeta();
      if (!meta.IsEmpty()) {
        meta.GetImpl()->SetString("vqzotime", std::to_string(key.GetOtime()), false);
        meta.GetImpl()->SetString("vqzorigpath", relativePath, true);
      }
    } else if (streams) {
      dict.AsDict().InsertInt64("vqzotime", static_cast<int64_t>(key.GetOtime()));
      dict.AsDict().InsertUtf8String("vqzorigpath", relativePath);
    }
  } else if (!key.IsEmpty()) {
    // An empty key reaches neither branch, so meta and dict stay empty and the file is archived
    // without a record, not even a version number.
    const uint32_t pieces = GetPieceCount(size);
    if (objectMeta) {
      meta = bridge.CreateFSMeta();
      if (!meta.IsEmpty()) {
        meta.GetImpl()->SetHash(key.GetBytes(), pieces);
        meta.GetImpl()->SetString("vqzorigpath", relativePath, true);
      }
    } else if (streams) {
      dict.AsDict().InsertString("vqzhash", FSMeta::FormatHashValue(key.GetBytes(), pieces));
      dict.AsDict().InsertUtf8String("vqzorigpath", relativePath);
    }
  }
  int64_t archiveTime = 0;
  const auto [version, path] = MoveFileToTrash(relativePath, archiveTime, meta, dict, removeSource);
  // Set before the check, so a failed move hands the caller an empty path.
  archivedPath = path;
  if (path.empty()) return false;
  // A size of -1 means unknown: the file is in the archive, but no index entry is made for it. The
  // same holds for an empty key.
  if (size == -1) return true;
  if (!key.IsEmpty()) {
    // The first path is relative to the folder, the second to the archive: "docs/a.txt" may be
    // filed as "docs/a.2.txt". The time is the one the archived file really has, as
    // StampArchiveTime returned it.
    AddFile(relativePath, GetRelativeTrashPath(path), key, archiveTime, 0, size, version);
  }
  return true;
}

std::pair<int32_t, std::string> SyncTrashFolder::MoveFileToTrash(const std::string& relativePath,
                                                                 int64_t& archiveTime, FSMeta meta,
                                                                 BencEntity& dict,
                                                                 bool removeSource) {
  EnsureTrashFolder();
  if (share_ == nullptr || share_->bridge == nullptr || archivePath_.empty()) return {-1, {}};
  const std::string source = AppendPathComponent(folderRoot_, relativePath);
  const std::string target = AppendPathComponent(archivePath_, relativePath);
  // Must come before the name is chosen and the file moved, since the target's parent folders have
  // to exist by then. Its result is not needed: if a folder could not be made, a step below
  // reports the failure.
  ResolveFolderConflicts(relativePath);
  const auto [version, unique] = GetUniqueTrashPath(target);
  if (unique.empty()) return {-1, {}};
  // Only one carrier gets the version number: dict when MoveToTrash filled it for a storage with
  // streams, else a non-empty meta. The number is added here because it is not known before the
  // free name is found.
  const bool dictUsed = dict.IsDict() && !dict.GetMapUnchecked().empty();
  if (dictUsed) {
    dict.AsDict().InsertInt64("vqzrev", version);
  } else if (!meta.IsEmpty()) {
    meta.GetImpl()->SetString("vqzrev", std::to_string(version), false);
  }
  const ErrorInfo error = MoveFileWithFallback(*share_, source, unique, meta, removeSource);
  if (error.IsError()) {
    // The archive folder itself went away: make it again at the next move
    // instead of failing every move until a restart.
    if (error.IsFileNotFound() && ready_ && share_->bridge->IsNotFound(archivePath_)) {
      // This move still fails; clearing ready_ makes the next EnsureTrashFolder query the storage
      // again instead of returning early.
      ready_ = false;
      LogDebug(LogCategory::kFiles,
               "Trash: folder \"%s\" is missing, it is made again at the next move",
               archivePath_.c_str());
    }
    LogMessage(LogCategory::kFiles, "Failed to move file %s to trash. Error: %d", source.c_str(),
               error.system_error);
    // The caller's record of the failure reads the system error: a refusal
    // of a cloud service carries its status instead.
    errno = error.system_error != 0 ? error.system_error : EIO;
    return {-1, {}};
  }
  // The stream belongs to the archived file, so it can be written only once the file is at its new
  // place. The stamp follows, so the time returned is the one after the last change made here.
  if (dictUsed) WriteMetadataStream(unique, dict);
  archiveTime = StampArchiveTime(unique);
  return {version, unique};
}

// Failures are only logged: the file is already archived by now, and the move counts as done
// without its metadata.
void SyncTrashFolder::WriteMetadataStream(const std::string& path, const BencEntity& dict) {
  const ByteVector bytes = dict.AsDict().Serialize();
  const std::shared_ptr<SyncHandle> stream =
      share_->bridge->CreateHandle(path + GetSeparator() + kMetadataStreamName, 5);
  if (stream == nullptr || !stream->Open(2)) {
    const ErrorInfo error = stream != nullptr ? stream->GetLastError() : ErrorInfo();
    LogDebug(LogCategory::kFiles, "Failed to open meta stream for file \"%s\". Error: %O",
             path.c_str(), &error);
    return;
  }
  ErrorInfo error;
  const uint32_t written = stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // A short write skips the flush and leaves error empty, so the cause is then taken from the
  // handle.
  if (written < bytes.size() || !stream->Flush(&error)) {
    if (!error.IsError()) error = stream->GetLastError();
    LogDebug(LogCategory::kFiles, "Failed to write meta stream for file \"%s\". Error: %O",
             path.c_str(), &error);
  }
  stream->Close();
}

// A rename keeps the file's old modification time, while the index wants the moment of archiving.
// The result is the time the file ends up with, which need not be the clock's.
int64_t SyncTrashFolder::StampArchiveTime(const std::string& path) {
  const FSBridgeImplBase& bridge = *share_->bridge;
  int64_t time = CachedWallClockSeconds();
  if (!bridge.SupportsSetFileTimes()) return bridge.CreateFileInfo(path, 0).GetMTime();
  const std::shared_ptr<SyncHandle> file = bridge.CreateHandle(path, 1);
  if (file == nullptr) return time;
  if (file->SetFileTimes(time, -1, nullptr)) return time;
  // The storage stamps a write with its own clock: rewrite the first bytes.
  if (file->Open(5)) {
    char head[4];
    // The same bytes go back to the same offset, so the content does not change. An empty file
    // yields no bytes, nothing is written, and its time stays as it was.
    const uint32_t read = file->ReadAsync(head, sizeof(head), 0, nullptr);
    if (read > 0) file->WriteAsync(head, read, 0, nullptr);
    file->Close();
  }
  time = file->GetMTime(nullptr);
  return time;
}

// Returns the version number together with the path. The number goes before the extension: for
// "docs/a.txt", number 0 gives the path itself and 2 gives "docs/a.2.txt"; without an extension,
// "docs/a" becomes "docs/a.2".
std::pair<int32_t, std::string> SyncTrashFolder::GetUniqueTrashPath(const std::string& path) {
  const char* extension = GetFileExtension(path.c_str());
  const std::string base = extension != nullptr
                               ? path.substr(0, static_cast<size_t>(extension - path.c_str()) - 1)
                               : path;
  int32_t next = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::string relative = GetRelativeTrashPath(path);
    const char separator = tree_ != nullptr ? tree_->GetSeparator() : GetSeparator();
    const Node* parent = tree_ != nullptr ? tree_->FindParent(relative) : nullptr;
    const PathVector wanted = PathVector::FromString(relative, separator);
    // Siblings are matched by original path, not by stored name, so "a.2.txt" counts as a version
    // of "a.txt". The next number is one above the highest found and gaps are not refilled:
    // versions 0 and 3 lead to 4.
    for (uint32_t i = 0; parent != nullptr && i < parent->GetChildCount(); ++i) {
      const DeletedFile* file = parent->GetChild(i)->GetInfo();
      if (file == nullptr) continue;
      const PathVector original = file->GetOriginalPath(separator);
      // Equal lengths are also what makes the comparison below valid, since std::equal is given no
      // end for the second range.
      if (original.Size() != wanted.Size()) continue;
      if (std::equal(original.begin(), original.end(), wanted.begin())) {
        next = std::max(next, file->version + 1);
      }
    }
  }
  const auto candidate = [&](int32_t number) {
    if (number == 0) return path;
    std::string text;
    if (extension != nullptr) {
      FormatString(text, "%s.%d.%s", base.c_str(), number, extension);
    } else {
      FormatString(text, "%s.%d", base.c_str(), number);
    }
    return text;
  };
  // With no known version the tries run 0, 1, 2 and so on; with versions 0 and 1 indexed they
  // start at 2, then 3.
  int32_t number = next;
  int32_t counter = next == 0 ? 1 : next + 1;
  for (;;) {
    const std::string current = candidate(number);
    if (current.empty()) return {number, {}};
    const auto [failed, unique] = IsPathUnique(current);
    // A storage that cannot answer ends the search; treating the error as "taken" would keep the
    // loop running for as long as the error lasts.
    if (failed) return {-1, {}};
    if (unique) return {number, current};
    LogDebug(LogCategory::kFiles, "Trash path must be unique, but it is already in use=%s",
             current.c_str());
    number = counter++;
  }
}

// A name is taken when the index has a version there, even if its file is no longer on disk, or
// when the storage finds anything there, folders included.
std::pair<bool, bool> SyncTrashFolder::IsPathUnique(const std::string& path) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (tree_ != nullptr) {
      const Node* node = tree_->Find(GetRelativeTrashPath(path));
      // A node without info is a folder of the tree, not a version, so the storage decides.
      if (node != nullptr && node->GetInfo() != nullptr) return {false, false};
    }
  }
  // Queried after the lock is released, so a slow storage does not hold up other users of the
  // index.
  const SyncFileInfo info = share_->bridge->CreateFileInfo(path, 0);
  const ErrorInfo& error = info.GetError();
  if (!error.IsError()) return {false, false};
  if (error.IsFileNotFound()) return {false, true};
  LogDebug(LogCategory::kFiles, "Unable to query path \"%s\" to check for uniqueness, error = %O",
           path.c_str(), &error);
  return {true, false};
}

// Handles each folder part but not the last component. For "a/b/c.txt" it checks "a", then "a/b".
// If "a" was archived earlier as a file, that file moves to a free name such as "a.1" and a folder
// takes its place.
bool SyncTrashFolder::ResolveFolderConflicts(const std::string& relativePath) {
  const FSBridgeImplBase& bridge = *share_->bridge;
  if (!bridge.SupportsFolders()) return true;
  const char separator = GetSeparator();
  std::string current = archivePath_ + separator;
  size_t start = 0;
  for (size_t end = relativePath.find(separator); end != std::string::npos;
       start = end + 1, end = relativePath.find(separator, start)) {
    current.append(relativePath, start, end - start);
    const SyncFileInfo info = bridge.CreateFileInfo(current, 0);
    if (!info.GetError().IsError() && !info.IsDirectory()) {
      const auto [number, unique] = GetUniqueTrashPath(current);
      if (unique.empty()) return false;
      // The source must go, because its name is needed for the folder; the object metadata travels
      // along where the storage copies.
      if (!MoveFile(current, unique, info.GetFSMeta(), true)) {
        LogDebug(LogCategory::kFiles, "Unable to move file \"%s\" that conflicts with folder",
                 current.c_str());
        return false;
      }
    }
    const std::shared_ptr<SyncHandle> folder = bridge.CreateHandle(current, 2);
    if (folder == nullptr || !folder->CreateItem(false, nullptr)) {
      const ErrorInfo error = folder != nullptr ? folder->GetLastError() : ErrorInfo();
      LogDebug(LogCategory::kFiles, "Unable to create directory \"%s\", error = %O",
               current.c_str(), &error);
      return false;
    }
    current += separator;
  }
  return true;
}

bool SyncTrashFolder::MoveFile(const std::string& from, const std::string& to, const FSMeta& meta,
                               bool removeSource) {
  return !MoveFileWithFallback(*share_, from, to, meta, removeSource).IsError();
}

// Has to agree with MoveFileWithFallback, where a rename takes the source away whatever
// removeSource says.
bool SyncTrashFolder::SourceLeftByMove() const {
  return share_ == nullptr || share_->bridge == nullptr || !share_->bridge->SupportsRename();
}

ErrorInfo MoveFileWithFallback(const ShareContext& share, const std::string& from,
                               const std::string& to, const FSMeta& meta, bool removeSource) {
  const FSBridgeImplBase& bridge = *share.bridge;
  ErrorInfo error;
  if (bridge.SupportsRename()) {
    // A refused rename (EPERM) would be retried after lifting a read-only
    // state, which no handle of this system can lift: the refusal stands.
    bridge.MoveFile(from, to, &error);
    // The rename's outcome is carried by error alone. Neither meta nor removeSource plays a part
    // on this path.
    return error;
  }
  const std::shared_ptr<SyncHandle> target = bridge.CreateHandle(to, 1);
  if (target == nullptr) return ErrorInfo::FromSystemError(ENOTSUP);
  const uint32_t flags = share.GetBoolSetting(TransferSettings::kFsEmulateCopyFile) ? 2 : 0;
  // CopyFrom takes a pointer to metadata it may change, so it gets a copy and the caller's meta
  // stays constant.
  FSMeta carried = meta;
  if (!target->CopyFrom(from, 1, &carried, flags)) return target->GetLastError();
  // The source is deleted only after the copy has succeeded, so a failed copy leaves it in place.
  if (removeSource) {
    const std::shared_ptr<SyncHandle> source = bridge.CreateHandle(from, 1);
    if (source != nullptr && !source->Delete(false, &error)) return error;
  }
  return ErrorInfo();
}

// Two ways: a storage that cannot rename deletes the file where it is; the others first rename it
// into the service folder and delete it there. Without a share it reports ENOENT.
ErrorInfo SyncTrashFolder::DeleteFile(const std::string& fullPath, uint32_t entryType) {
  if (share_ == nullptr || share_->bridge == nullptr) return ErrorInfo::FromSystemError(ENOENT);
  const FSBridgeImplBase& bridge = *share_->bridge;
  ErrorInfo error;
  if (!bridge.SupportsRename()) {
    const std::shared_ptr<SyncHandle> file = bridge.CreateHandle(fullPath, entryType);
    if (file != nullptr && !file->Delete(false, &error)) {
      LogDebug(LogCategory::kFiles, "Can't delete file \"%s\", error: %O", fullPath.c_str(),
               &error);
    }
    return error;
  }
  // Without it the temporary name would be "/<name>...": a rename to the
  // machine's root.
  if (share_->serviceFolderPath.empty()) {
    ErrorInfo refused = ErrorInfo::FromSystemError(EINVAL);
    refused.message = "no preferences folder to delete through";
    LogDebug(LogCategory::kFiles, "Can't delete file \"%s\", error: %O", fullPath.c_str(),
             &refused);
    return refused;
  }
  std::string suffix;
  // The clock value and random number keep two deleted files of the same name from meeting in the
  // service folder.
  FormatString(suffix, ".deleted.%t.%u.!sync", CachedWallClockSeconds(),
               RandomInRange(0, 0xFFFFFFFF));
  std::string name = GetFileName(fullPath.c_str());
  const auto longest = static_cast<size_t>(std::max(bridge.GetMaxPathComponentLength(), 0));
  // Only the name is shortened, so the suffix stays whole: with a limit of 255 and a suffix of 40
  // bytes, the name is cut to 215. A limit of 0 or less, or one no longer than the suffix, leaves
  // the name alone.
  if (name.size() + suffix.size() > longest && longest > suffix.size()) {
    name.resize(longest - suffix.size());
  }
  const std::string temporary = share_->serviceFolderPath + GetSeparator() + name + suffix;
  if (!bridge.MoveFile(fullPath, temporary, &error)) {
    LogDebug(LogCategory::kFiles,
             "Can't move file \"%s\" to tmp path \"%s\" for deletion, error: %O", fullPath.c_str(),
             temporary.c_str(), &error);
    return error;
  }
  // The file has left the folder, but its bytes stay on the disk in the
  // temporary: the caller hears of it.
  ErrorInfo deleteError;
  const std::shared_ptr<SyncHandle> file = bridge.CreateHandle(temporary, entryType);
  if (file == nullptr) return ErrorInfo::FromSystemError(ENOTSUP);
  if (!file->Delete(false, &deleteError)) {
    LogDebug(LogCategory::kFiles, "Can't delete temp file \"%s\", error: %O", temporary.c_str(),
             &deleteError);
    // A refused deletion without a cause would look like success to the caller, so it is reported
    // as EIO.
    if (!deleteError.IsError()) deleteError = ErrorInfo::FromSystemError(EIO);
  }
  return deleteError;
}

// A failed move into the archive is returned as an error and does not fall through to deletion, so
// a file meant for the archive is not deleted in its place.
ErrorInfo SyncTrashFolder::ArchiveOrDelete(const std::string& path, uint32_t entryType) {
  const char separator = GetSeparator();
  std::string prefix = folderRoot_;
  // The closing separator keeps a neighbour with a longer name out: with root "/data/docs", the
  // path "/data/docs2/a" does not match. Relative is then empty, fails the validity test, and the
  // path is deleted directly.
  if (prefix.empty() || prefix.back() != separator) prefix += separator;
  const std::string relative =
      path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0
          ? path.substr(prefix.size())
          : std::string();
  if (entryType == SyncFileInfo::kTypeFile && IsValidRelativePath(relative, separator) &&
      useTrash_ && EnsureTrashFolder()) {
    int64_t archiveTime = 0;
    BencEntity dict;
    // MoveFileToTrash can fail without setting errno, for instance when no free name is found;
    // clearing it first keeps an older value from being reported as the cause.
    errno = 0;
    if (!MoveFileToTrash(relative, archiveTime, FSMeta(), dict, true).second.empty()) {
      return ErrorInfo();
    }
    return ErrorInfo::FromSystemError(errno != 0 ? errno : EIO);
  }
  const ErrorInfo error = DeleteFile(path, entryType);
  if (error.IsError())
    LogDebug(LogCategory::kFiles, "Can't delete file \"%s\", error: %O", path.c_str(), &error);
  return error;
}

// Checks component by component: "a/b" passes, while "a//b", "a/" and "a/../b" fail.
// ArchiveOrDelete relies on this so that joining the path to the archive cannot lead out through
// "..".
bool SyncTrashFolder::IsValidRelativePath(std::string_view text, char separator) {
  if (text.empty() || text.front() == separator || text.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    const std::string_view component =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A trailing separator is caught here too, because it leaves an empty last component.
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}
