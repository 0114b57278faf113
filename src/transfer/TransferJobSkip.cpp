// A job's files that the storage will not let it process, set aside as
// ignored modified files, and those whose download failed: reported as
// skipped, with the reason.
#include <string>
#include <vector>

#include "core/FileEntryError.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "transfer/TransferJob.h"
#include "util/FormatArgs.h"

namespace {

// The kinds with a text of their own, in the order they are tested: the
// last one an entry carries decides.
struct SkipKindText {
  uint32_t kind;
  const char* text;
};
constexpr SkipKindText kSkipKindTexts[] = {
    {1, "File is opened by another application"},
    {2, "There is not enough permission to access the file"},
    {3, "Can't set ACL, not enough privileges or a new permission is incorrect"},
    {4, "Can't read ACL"},
    {11, "Can't read ACL. There's no name associated with UID/GID"},
    {5, "Can't set modification time"},
    {6, "Filename contains unsupported characters"},
};

}  // namespace

std::string TransferJob::SkipReason(const std::vector<FileEntryFSError>& records) {
  std::string text;
  for (const SkipKindText& named : kSkipKindTexts) {
    for (const FileEntryFSError& record : records) {
      if (record.kind == named.kind) {
        text = named.text;
        break;
      }
    }
  }
  if (!text.empty()) return text;
  for (const FileEntryFSError& record : records) {
    std::string piece;
    FormatString(piece, "File error, code = %d", static_cast<int>(record.kind));
    text += piece;
  }
  return text;
}

bool TransferJob::OnFileError(SyncFileEntry* entry, uint32_t errorKind) {
  if (!BaseTransfer::OnFileError(entry, errorKind)) return false;
  SkipFileOnError(entry, errorKind);
  return true;
}

bool TransferJob::OnPathError(SyncFileEntry* entry, uint32_t errorKind) {
  if (!BaseTransfer::OnPathError(entry, errorKind)) return false;
  SkipFileOnError(entry, errorKind);
  return true;
}

void TransferJob::OnFileDownloadFailed(SyncFileEntry* entry,
                                       const std::shared_ptr<BaseFileEntryError>& error,
                                       uint32_t fsErrorKind) {
  if (entry != nullptr && error != nullptr && error->IsFailure()) {
    const int32_t kind = error->GetKind();
    const bool skipLocked = filesController && filesController->GetSettings().GetBool(
                                                   TransferSettings::kTransferJobSkipLockedFiles);
    if (!skipLocked) {
      if (!error->IsSilent() && (kind == BaseFileEntryError::ERROR_PARENT_CHANGED ||
                                 kind == BaseFileEntryError::ERROR_FILE_CHANGED)) {
        NotifyLocalFileUpdated(entry);
      }
    } else if (!entry->HasFlag(1, SyncFileEntry::kIgnoredModified) && kind != 12 && kind != 13 &&
               kind != 15 && !BaseFileEntryError::IsTimeoutKind(kind)) {
      // The error names no file yet (the transfer's handling adds it): the
      // text is the one it would show for this file alone.
      const std::string path = entry->GetFullPath();
      OnFileSkipped(path, FormatFileErrorMessage(kind, path, 1, error->GetError()));
    }
  }
  BaseTransfer::OnFileDownloadFailed(entry, error, fsErrorKind);
}

void TransferJob::SkipFileOnError(SyncFileEntry* entry, uint32_t) {
  if (entry == nullptr || !filesController || !entry->HasFSErrorOfKind(0) ||
      entry->HasFlag(1, SyncFileEntry::kIgnoredModified) ||
      !filesController->GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles) ||
      !entry->HasFSError()) {
    return;
  }
  // The entry, then its subtree.
  std::vector<SyncFileEntry*> setAside;
  for (SyncFileEntry::d_iterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    if (current->IsCreated(true) && !current->HasFlag(1, SyncFileEntry::kIgnoredModified)) {
      setAside.push_back(current);
    }
  }
  // Collected first: setting an entry aside may change the tree the walk
  // reads.
  for (SyncFileEntry* current : setAside) filesController->IgnoreModifiedFile(current, true);
  OnLocalTreeChanged();
  OnFileSkipped(entry->GetFullPath(), SkipReason(entry->GetFSErrorsVector()));
}
