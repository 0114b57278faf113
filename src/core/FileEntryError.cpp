/*
 * Keeps records of failed downloads by kind and words them as one message. Files arrive through
 * AddEntry, AddFile or Merge; AddEntry also makes its file the main one, whose path leads the
 * message. Refresh tests the listed files again, erases those that moved on and picks another main
 * file if the old one went. The kind indexes a table of codes and texts, which the Format
 * functions fill with path, file count and error texts. AddFile and Merge leave the main file as
 * it was, so an object filled only by them has an empty message until Refresh names one.
 */
#include "core/FileEntryError.h"

#include <tuple>

#include "core/SyncManager.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "util/FormatArgs.h"

namespace {

// GetErrorInfo returns references, so its empty answer must be an object that outlives the call.
const ErrorInfo kNoError;

// The error an uploading agent's problem is recorded with: access denied.
ErrorInfo SourceProblem() {
  // The record needs a real error: FileEntryError::Refresh erases files whose recorded error is
  // none.
  return ErrorInfo::FromSystemError(13);
}

// The first %w takes the path, %z the number of other files and the last %w the suffix.
// FormatFileErrorText passes its arguments in that order, so each text in a column needs the same
// placeholders. A null name marks a kind without one.
struct KindRow {
  const char* name;
  SYNC_ERROR code;
  const char* oneFile;
  const char* severalFiles;
};

constexpr const char* kDownloadOne = "Cannot download %w%w";
constexpr const char* kDownloadSeveral = "Cannot download %w and %z more%w";

// Indexed by kind, so a row's position matters: ERROR_SOURCE_HAS_PROBLEM is 11 and has to be the
// twelfth row. The nameless rows at 10 and 12 to 15 hold the later ones in place.
const KindRow kKinds[BaseFileEntryError::kKindCount] = {
    {"ERROR_NO_ERROR", SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_PARENT_CHANGED", SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_FILE_CHANGED", SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_PARENT_REMOVED", SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_FILE_REMOVED", SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_BAD_FILE_HASH", SE_RECHECK_SUFFIX_FILE, kDownloadOne, kDownloadSeveral},
    {"ERROR_FIX_SUFFIX_FILE", SE_POST_DOWNLOAD_ERROR,
     "Cannot finish %w download: problem moving it to its location%w",
     "Cannot finish %w download and %z more: problem moving it to its location%w"},
    {"ERROR_RECHECK", SE_RECHECK_FILE, "Cannot check file blocks %w%w",
     "Cannot check file blocks %w and %z more%w"},
    {"ERROR_BAD_PIECE_HASH", SE_RECHECK_SUFFIX_FILE, "Bad pieces in %w%w",
     "Bad pieces in %w and %z more%w"},
    {"ERROR_WRITE_TO_DISK", SE_WRITE_FILE, "Cannot write %w%w", "Cannot write %w and %z more%w"},
    {nullptr, SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_SOURCE_HAS_PROBLEM", SE_FILE_ENTRY,
     "The uploading Agent encountered problem on this file %w%w",
     "The uploading Agent encountered problem on this file %w and %z more%w"},
    {nullptr, SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {nullptr, SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {nullptr, SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {nullptr, SE_FILE_ENTRY, kDownloadOne, kDownloadSeveral},
    {"ERROR_INACTIVE_TIMEOUT", SE_FILE_ENTRY, "Transfer for file %w is aborted by timeout%w",
     "Transfers for file %w and %z more are aborted by timeout%w"},
};

// A kind outside 0 to 16 is reported by an assertion and falls back to row 0, so the caller still
// gets a usable code and text.
const KindRow& RowOf(int32_t kind) {
  if (kind < 0 || kind >= BaseFileEntryError::kKindCount) {
    ASSERT_FAILED();
    return kKinds[0];
  }
  return kKinds[kind];
}

bool IsFileWithData(const SyncFileEntry& entry) {
  return entry.IsFileLike() && entry.GetSize() != 0;
}

}  // namespace

// ---- BaseFileEntryError

BaseFileEntryError::BaseFileEntryError(int32_t kind, const ErrorInfo& error)
    : error_(error), kind_(kind) {}

bool BaseFileEntryError::IsSame(const BaseFileEntryError* other) const {
  return other != nullptr && other->kind_ == kind_;
}

// Without a file list, inclusion comes down to an equal kind. The qualified call bypasses the
// overrides of IsSame, which compare files as well.
bool BaseFileEntryError::Includes(const BaseFileEntryError* other) const {
  return BaseFileEntryError::IsSame(other);
}

uint64_t BaseFileEntryError::PiecesOf(const SyncFileEntry& entry) {
  return IsFileWithData(entry) ? entry.GetHavePieces() : 0;
}

void BaseFileEntryError::AddEntry(SyncFileEntry* entry, const ErrorInfo& error) {
  if (entry == nullptr) {
    ASSERT_FAILED();
    return;
  }
  entry_.Assign(entry);
  // The path is copied so that the message can still name the file once the weak reference no
  // longer resolves.
  path_ = entry->GetFullPath();
  pieces_ = PiecesOf(*entry);
  if (error.IsError()) error_ = error;
}

bool BaseFileEntryError::HasEntry(const SyncFileEntry& entry) const {
  return entry_.Get() == &entry;
}

const ErrorInfo& BaseFileEntryError::GetErrorInfo(const SyncFileEntry& entry) const {
  return entry_.Get() == &entry ? error_ : kNoError;
}

bool BaseFileEntryError::Merge(const BaseFileEntryError*) {
  return false;
}

uint64_t BaseFileEntryError::GetErrorCode() const {
  return static_cast<uint64_t>(RowOf(kind_).code);
}

// With a limit of 100, a count of 99 leaves room for one more and 100 is full. A limit of 0 means
// no bound.
bool BaseFileEntryError::IsOverLimit(uint64_t count) const {
  return limit_ != 0 && count >= limit_;
}

// The first test that applies decides, so the kTriedToDownload flag outweighs any progress.
// Without a kind or recorded pieces there is no progress to measure, and absence from the disk
// counts as failing. Otherwise pieces are compared: with 5 recorded, a file with data still fails
// at 5 and is cleared at 6.
bool BaseFileEntryError::IsFileStillFailing(const SyncFileEntry& entry, uint64_t pieces) const {
  if (!entry.IsCreated(true)) return false;
  if (entry.HasFlag(1, SyncFileEntry::kTriedToDownload)) return true;
  if (kind_ == ERROR_NO_ERROR || pieces == 0) return !entry.ExistsOnDisk(true);
  // A download that moved past the recorded pieces has overcome the failure.
  return !IsFileWithData(entry) || entry.GetHavePieces() <= pieces;
}

void BaseFileEntryError::ClearMain() {
  entry_.Reset();
  path_.clear();
  pieces_ = 0;
  error_ = ErrorInfo();
}

// ---- FileEntryError

FileEntryError::FileEntryError(int32_t kind, const ErrorInfo& error)
    : BaseFileEntryError(kind, error) {
  // Inactivity time-outs have a class of their own.
  if (kind == ERROR_INACTIVE_TIMEOUT) ASSERT_FAILED();
}

// Both maps use the same key order, so equal sets of files line up pair by pair. The sizes must
// match first, because the loop checks only its own end. Recorded pieces and errors are not
// compared.
bool FileEntryError::IsSame(const BaseFileEntryError* other) const {
  const auto* files = dynamic_cast<const FileEntryError*>(other);
  if (files == nullptr || files->kind_ != kind_ || files->files_.size() != files_.size()) {
    return false;
  }
  for (auto mine = files_.begin(), theirs = files->files_.begin(); mine != files_.end();
       ++mine, ++theirs) {
    if (!(mine->first == theirs->first)) return false;
  }
  return true;
}

// Extra files here do no harm: a list of a and b includes a list of a alone, but not the other way
// round.
bool FileEntryError::Includes(const BaseFileEntryError* other) const {
  const auto* files = dynamic_cast<const FileEntryError*>(other);
  if (files == nullptr || files->kind_ != kind_) return false;
  for (const auto& [file, record] : files->files_) {
    if (files_.find(file) == files_.end()) return false;
  }
  return true;
}

// The limit is not tested here, so the main file gets its record even in a full object. Adding a
// listed entry again overwrites its record, and later progress is then measured from the present
// piece count.
void FileEntryError::AddEntry(SyncFileEntry* entry, const ErrorInfo& error) {
  BaseFileEntryError::AddEntry(entry, error);
  if (entry == nullptr) return;
  files_[FileEntryWeakPtr(entry)] = FileRecord{PiecesOf(*entry), error};
}

bool FileEntryError::HasEntry(const SyncFileEntry& entry) const {
  for (const auto& [file, record] : files_) {
    // A file that is gone resolves to null and so matches no entry.
    if (file.Get() == &entry) return true;
  }
  return false;
}

const ErrorInfo& FileEntryError::GetErrorInfo(const SyncFileEntry& entry) const {
  // The main error can differ from the file's record: AddEntry with an empty error keeps the
  // earlier main error but stores the empty one in the record.
  if (entry_.Get() == &entry && error_.IsError()) return error_;
  for (const auto& [file, record] : files_) {
    if (file.Get() == &entry) return record.error;
  }
  return kNoError;
}

bool FileEntryError::AddFile(const FileEntryWeakPtr& file, const ErrorInfo& error) {
  SyncFileEntry* entry = file.Get();
  if (entry == nullptr) return true;
  auto found = files_.find(file);
  // Only a new file is held to the limit, as updating a listed one does not grow the map. With 100
  // files and a limit of 100, a known file is refreshed and another is refused.
  if (found == files_.end() && IsOverLimit(files_.size())) return false;
  files_[file] = FileRecord{PiecesOf(*entry), error};
  return true;
}

bool FileEntryError::Merge(const BaseFileEntryError* other) {
  const auto* files = dynamic_cast<const FileEntryError*>(other);
  if (files == nullptr || files->kind_ != kind_) return false;
  for (const auto& [file, record] : files->files_) {
    // The first refusal ends the merge, yet the result stays true: it says that the kinds match,
    // not that every file was taken.
    if (!AddFile(file, record.error)) break;
  }
  return true;
}

// The shutdown test reads the main error only, not the errors recorded for the other files.
bool FileEntryError::IsSilent() const {
  return kind_ == 10 || error_.sync_error == SE_SHUTTING_DOWN;
}

std::string FileEntryError::GetMessage() const {
  // One text per distinct error, however many files share it.
  auto order = [](const ErrorInfo& a, const ErrorInfo& b) {
    // Errors that agree in these three codes count as one, and the set keeps the one inserted
    // first.
    return std::tie(a.system_error, a.sync_error, a.http_code) <
           std::tie(b.system_error, b.sync_error, b.http_code);
  };
  std::set<ErrorInfo, decltype(order)> distinct(order);
  // The main file's wording of an error the others share: the files are
  // kept in no order the message could name.
  if (GetError().IsError()) distinct.insert(GetError());
  for (const auto& [file, record] : files_) distinct.insert(record.error);
  return FormatFileErrorsMessage(kind_, path_, files_.size(),
                                 std::vector<ErrorInfo>(distinct.begin(), distinct.end()));
}

void FileEntryError::ChooseNewMain() {
  // Only a file that still resolves may become the main one: one that is
  // gone has no path and no entry to read.
  for (const auto& [file, record] : files_) {
    if (SyncFileEntry* entry = file.Get()) {
      const ErrorInfo error = record.error;
      // The qualified call sets only the main file's fields. The virtual AddEntry would also write
      // to files_, which this loop is walking.
      BaseFileEntryError::AddEntry(entry, error);
      return;
    }
  }
  ClearMain();
}

bool FileEntryError::Refresh() {
  for (auto file = files_.begin(); file != files_.end();) {
    const SyncFileEntry* entry = file->first.Get();
    const bool keep = entry != nullptr && file->second.error.IsError() &&
                      IsFileStillFailing(*entry, file->second.pieces);
    // The erase call returns the following element, so the loop header must not advance as well.
    file = keep ? std::next(file) : files_.erase(file);
  }
  if (files_.empty()) return false;
  // The files left have all just resolved, so a new main file will be found. This also supplies
  // the first one when files came only through AddFile.
  if (files_.find(entry_) == files_.end()) ChooseNewMain();
  return true;
}

void FileEntryError::RemoveFile(const FileEntryWeakPtr& file) {
  // The file is erased before the choice, so it cannot be picked again. Removing the last one
  // clears the main file and leaves a count of 0.
  if (files_.erase(file) == 0 || !(file == entry_)) return;
  ChooseNewMain();
}

// ---- SourceFileEntryError

SourceFileEntryError::SourceFileEntryError()
    : FileEntryError(ERROR_SOURCE_HAS_PROBLEM, ErrorInfo()) {}

// The error from SourceProblem is left out of the text; it serves to keep files listed.
std::string SourceFileEntryError::GetMessage() const {
  return FormatFileErrorText(kind_, path_, files_.size(), {});
}

void SourceFileEntryError::AddEntry(SyncFileEntry* entry, const ErrorInfo&) {
  FileEntryError::AddEntry(entry, SourceProblem());
}

// Answers none even for a listed file; HasEntry tells whether a file is listed.
const ErrorInfo& SourceFileEntryError::GetErrorInfo(const SyncFileEntry&) const {
  return kNoError;
}

bool SourceFileEntryError::AddFile(const FileEntryWeakPtr& file) {
  return FileEntryError::AddFile(file, SourceProblem());
}

// ---- TimeoutTorrentError

TimeoutTorrentError::TimeoutTorrentError()
    : BaseFileEntryError(ERROR_INACTIVE_TIMEOUT, ErrorInfo()) {}

bool TimeoutTorrentError::IsSame(const BaseFileEntryError* other) const {
  const auto* timeouts = dynamic_cast<const TimeoutTorrentError*>(other);
  return timeouts != nullptr && timeouts->kind_ == kind_ && timeouts->files_ == files_;
}

bool TimeoutTorrentError::Includes(const BaseFileEntryError* other) const {
  const auto* timeouts = dynamic_cast<const TimeoutTorrentError*>(other);
  if (timeouts == nullptr || timeouts->kind_ != kind_) return false;
  for (const FileEntryWeakPtr& file : timeouts->files_) {
    if (files_.find(file) == files_.end()) return false;
  }
  return true;
}

void TimeoutTorrentError::AddEntry(SyncFileEntry* entry, const ErrorInfo&) {
  // Time-outs carry no error of their own, so the one passed in is ignored.
  BaseFileEntryError::AddEntry(entry, ErrorInfo());
  if (entry != nullptr) files_.insert(FileEntryWeakPtr(entry));
}

bool TimeoutTorrentError::HasEntry(const SyncFileEntry& entry) const {
  for (const FileEntryWeakPtr& file : files_) {
    if (file.Get() == &entry) return true;
  }
  return false;
}

bool TimeoutTorrentError::AddFile(const FileEntryWeakPtr& file) {
  if (IsOverLimit(files_.size())) return false;
  files_.insert(file);
  return true;
}

bool TimeoutTorrentError::Merge(const BaseFileEntryError* other) {
  const auto* timeouts = dynamic_cast<const TimeoutTorrentError*>(other);
  if (timeouts == nullptr || timeouts->kind_ != kind_) return false;
  for (const FileEntryWeakPtr& file : timeouts->files_) {
    // Tested before each insert: with a limit of 100 and 98 files here, two new ones fit and the
    // rest are left out, still with a true result.
    if (IsOverLimit(files_.size())) break;
    files_.insert(file);
  }
  return true;
}

// Replaces the table's code, which is SE_FILE_ENTRY in the row of this kind.
uint64_t TimeoutTorrentError::GetErrorCode() const {
  return static_cast<uint64_t>(SE_INACTIVE_TORRENT_TIMEOUT);
}

std::string TimeoutTorrentError::GetMessage() const {
  return FormatFileErrorText(kind_, path_, files_.size(), {});
}

bool TimeoutTorrentError::Refresh() {
  SyncManager* manager = SyncManager::Instance();
  for (auto file = files_.begin(); file != files_.end();) {
    const SyncFileEntry* entry = file->Get();
    // No piece counts are kept for time-outs, so presence on disk decides where FileEntryError
    // would compare progress.
    bool keep = entry != nullptr && entry->IsCreated(true) &&
                (entry->HasFlag(1, SyncFileEntry::kTriedToDownload) || !entry->ExistsOnDisk(true));
    // The entry may be null unless keep is true, so this test must come before it is dereferenced.
    // Without a manager the entry's own state decides alone.
    if (keep && manager != nullptr) {
      // A torrent that moves the file again ends the time-out.
      const BaseTorrentFile* torrent = manager->GetTorrentController().FindTorrent(*entry);
      keep = torrent == nullptr || torrent->GetState() == 0 || !torrent->IsActive();
    }
    file = keep ? std::next(file) : files_.erase(file);
  }
  if (files_.empty()) return false;
  if (files_.find(entry_) != files_.end()) return true;
  for (const FileEntryWeakPtr& file : files_) {
    if (SyncFileEntry* entry = file.Get()) {
      BaseFileEntryError::AddEntry(entry, ErrorInfo());
      return true;
    }
  }
  ClearMain();
  return true;
}

// ---- Names and messages

const char* FileEntryErrorKindName(int32_t kind) {
  // The range is tested before the table is read.
  if (kind < 0 || kind >= BaseFileEntryError::kKindCount || kKinds[kind].name == nullptr) {
    return "unknown";
  }
  return kKinds[kind].name;
}

// Nameless kinds do not survive a round trip: 10 gives "unknown", which reads back as 0.
int32_t FileEntryErrorKindFromName(std::string_view name) {
  for (int32_t kind = 0; kind < BaseFileEntryError::kKindCount; ++kind) {
    if (kKinds[kind].name != nullptr && name == kKinds[kind].name) return kind;
  }
  return BaseFileEntryError::ERROR_NO_ERROR;
}

std::string FormatFileErrorText(int32_t kind, std::string_view path, uint64_t fileCount,
                                std::string_view suffix) {
  if (path.empty()) return {};
  const KindRow& row = RowOf(kind);
  std::string text;
  // For a.txt among 3 files, kind 0 gives "Cannot download a.txt and 2 more" and the suffix.
  // Counts of 0 and 1 share the single-file text, so the subtraction below cannot wrap.
  if (fileCount < 2) {
    FormatString(text, row.oneFile, &path, &suffix);
  } else {
    FormatString(text, row.severalFiles, &path, fileCount - 1, &suffix);
  }
  return text;
}

std::string FormatFileErrorMessage(int32_t kind, std::string_view path, uint64_t fileCount,
                                   const ErrorInfo& error) {
  const std::string text = error.Format(false);
  // An error without text drops its label too, so no message ends in a bare ", error=".
  return FormatFileErrorText(kind, path, fileCount, text.empty() ? "" : ", error=" + text);
}

std::string FormatFileErrorsMessage(int32_t kind, std::string_view path, uint64_t fileCount,
                                    const std::vector<ErrorInfo>& errors) {
  if (errors.size() == 1) return FormatFileErrorMessage(kind, path, fileCount, errors.front());
  std::string suffix;
  for (const ErrorInfo& error : errors) {
    const std::string text = error.Format(false);
    if (text.empty()) continue;
    // The label goes before the first text that is not empty, rather than before the first error,
    // so skipped errors leave no stray line break.
    suffix += suffix.empty() ? ", errors=" : "\n";
    suffix += text;
  }
  return FormatFileErrorText(kind, path, fileCount, suffix);
}
