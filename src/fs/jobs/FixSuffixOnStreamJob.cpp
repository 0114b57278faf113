#include "fs/jobs/FixSuffixOnStreamJob.h"

#include <cerrno>
#include <memory>

#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/FileStorage.h"
#include "util/StringSerializable.h"

FixSuffixOnStreamJob::FixSuffixOnStreamJob(SyncFileEntry* entry, SyncFilesController* controller,
                                           std::optional<uint64_t> suffixSize)
    : PostDownloadJob(entry, controller, suffixSize) {
  if (entry != nullptr && entry->GetParent() != nullptr) ownerCopy_ = *entry->GetParent();
}

bool FixSuffixOnStreamJob::Perform(SyncFilesController& controller) {
  if (GetTorrent() == nullptr) return true;
  if (GetTorrent()->WritesInPlace()) {
    return CompleteInPlace(&controller);
  }
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr) return true;
  const std::string streamPath = entryCopy_.GetFullPath();
  const std::string suffixPath = entryCopy_.GetDownloadPath(share);
  if (!CheckSuffixSize(&controller, suffixPath, GetTorrent()->GetFileStorage())) {
    return true;
  }
  const std::string ownerPath = ownerCopy_.GetFullPath();
  const SyncFileInfo owner =
      share.bridge->CreateFileInfo(ownerPath, controller.MakeFileInfoFlags(0));
  LogDebug(LogCategory::kFiles, "FC[%R]: applying stream \"%s\" to file \"%s\"", &share.logTag,
           streamPath.c_str(), ownerPath.c_str());
  const bool realStream =
      controller.IsStreamSyncEnabled() && !entryCopy_.HasFlag(1, SyncFileEntry::kStreamInFile);
  if (realStream && !ownerCopy_.IsFolder() && controller.GetOverwriteChanges() != 1 &&
      controller.CheckStrategyFilters(&ownerCopy_, owner)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: file \"%s\" changed while downloading stream \"%s\", removing suffix file",
             &share.logTag, ownerPath.c_str(), streamPath.c_str());
    ErrorInfo ignored;
    DeletePath(controller, suffixPath, &ignored);
    return true;
  }
  bool copied = false;
  if (realStream) {
    LogDebug(LogCategory::kFiles, "FC[%R]: CopyFrom: \"%s\" \"%s\"", &share.logTag,
             suffixPath.c_str(), streamPath.c_str());
    const std::shared_ptr<SyncHandle> stream =
        share.bridge->CreateHandle(streamPath, SyncHandle::kTypeStream);
    copied = stream != nullptr && stream->CopyFrom(suffixPath, SyncHandle::kTypeFile, 0);
  }
  if (!copied) {
    if (!StoreAsFile(controller, suffixPath)) return true;
  } else {
    RefreshOwner(controller, ownerPath);
    DeleteSuffix(controller, suffixPath);
  }
  succeeded_ = true;
  PostDownloadJob::Perform(controller);
  return true;
}

void FixSuffixOnStreamJob::DeleteSuffix(SyncFilesController& controller,
                                        const std::string& suffixPath) {
  ErrorInfo error;
  if (DeletePath(controller, suffixPath, &error)) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: failed to delete stream suffix file \"%s\", error = %O",
           &controller.GetShare().logTag, suffixPath.c_str(), Obj(error));
}

bool FixSuffixOnStreamJob::StoreAsFile(SyncFilesController& controller,
                                       const std::string& suffixPath) {
  const ShareContext& share = controller.GetShare();
  const FSBridgeImplBase& bridge = *share.bridge;
  if (entryCopy_.IsHashEmpty()) {
    // No content name to store it under: the download waits for a hash.
    LogDebug(LogCategory::kFiles, "FC[%R]: stream %O has no hash, won't store \"%s\" as file",
             &share.logTag, Obj(entryCopy_.GetFullPathFmt()), suffixPath.c_str());
    SetFSError(controller, kCantMoveSuffix, ErrorInfo(SE_FS_FILE_CHANGED));
    return false;
  }
  const std::string stored = entryCopy_.GetStreamContentPath(share);
  if (stored.empty()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: no service folder, won't store stream \"%s\" as file",
             &share.logTag, suffixPath.c_str());
    SetFSError(controller, kCantMoveSuffix, ErrorInfo(SE_FS_NO_FOLDER));
    return false;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: storing stream \"%s\" as file \"%s\"", &share.logTag,
           suffixPath.c_str(), stored.c_str());
  controller.InitStreamsStorage();
  const std::string folder = stored.substr(0, stored.rfind('/'));
  const std::shared_ptr<SyncHandle> created = bridge.CreateHandle(folder, SyncHandle::kTypeFolder);
  if (created == nullptr || !created->CreateItem(false, nullptr)) {
    const ErrorInfo error = created != nullptr ? created->GetLastError() : ErrorInfo();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Unable to create folder \"%s\" in Streams storage, error = %O", &share.logTag,
             folder.c_str(), Obj(error));
    return false;
  }
  if (!bridge.SupportsRename()) {
    const std::shared_ptr<SyncHandle> file = bridge.CreateHandle(stored, SyncHandle::kTypeFile);
    const uint32_t flags =
        controller.GetSettings().GetBool(TransferSettings::kFsEmulateCopyFile) ? 2 : 0;
    if (file == nullptr || !file->CopyFrom(suffixPath, SyncHandle::kTypeFile, nullptr, flags)) {
      const ErrorInfo error = file != nullptr ? file->GetLastError() : ErrorInfo();
      LogDebug(LogCategory::kFiles, "FC[%R]: failed to copy file \"%s\" into original, error = %O",
               &share.logTag, stored.c_str(), Obj(error));
      // What the copy wrote is no stored content; the download stays for
      // the next attempt.
      ErrorInfo ignored;
      DeletePath(controller, stored, &ignored);
      return false;
    }
    storedAsFile_ = true;
    DeleteSuffix(controller, suffixPath);
    return true;
  }
  ErrorInfo error;
  if (MoveSuffix(controller, suffixPath, stored, &error)) {
    storedAsFile_ = true;
    return true;
  }
  if (!bridge.CreateFileInfo(stored, 1).Exists()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: failed to rename file \"%s\" into original %O",
             &share.logTag, stored.c_str(), Obj(error));
    ErrorInfo ignored;
    DeletePath(controller, suffixPath, &ignored);
    return false;
  }
  // Named by its hash: the same content is stored already.
  storedAsFile_ = true;
  DeleteSuffix(controller, suffixPath);
  return true;
}

void FixSuffixOnStreamJob::RefreshOwner(SyncFilesController& controller,
                                        const std::string& ownerPath) {
  if (ownerCopy_.IsFolder()) return;
  controller.ApplyFileAttributes(nullptr, ownerPath, &ownerCopy_);
  const int64_t remoteMTime = ownerCopy_.GetRemoteMTime();
  if (remoteMTime == -1) return;
  const SyncFileEntry::PathFmt shown = ownerCopy_.GetFullPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: will use mt: %u for file %O - wasn't able to set remote mtime",
           &controller.GetShare().logTag, static_cast<unsigned>(remoteMTime), Obj(shown));
  // The tree is read here only under the core lock, and only through the
  // entry's reference: a removal meanwhile leaves nothing to set.
  const ScopedCoreLock lock;
  SyncFileEntry* live = GetEntry();
  if (live != nullptr && live->GetParent() != nullptr)
    live->GetParent()->SetRemoteMTime(remoteMTime);
}

bool FixSuffixOnStreamJob::CompleteInPlace(SyncFilesController* controller) {
  FileStorage* storage = GetTorrent()->GetFileStorage();
  if (storage == nullptr || !storage->HasOpenHandle()) {
    succeeded_ = true;
  } else {
    std::shared_ptr<SyncHandle> handle;
    if (!FlushInPlace(*controller, handle)) return true;
    succeeded_ = true;
  }
  storedAsFile_ = !controller->IsStreamSyncEnabled();
  PostDownloadJob::Perform(*controller);
  return true;
}

bool FixSuffixOnStreamJob::CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) {
  if (live != nullptr) {
    if (succeeded_) {
      live->SetStreamInFile(storedAsFile_);
    } else {
      controller.ClearEntryPieces(live);
    }
  }
  return PostDownloadJob::CompleteEntry(controller, live);
}
