#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/FileEntryWeakPtr.h"

class SyncFileEntry;

// Why files of a folder could not be downloaded: one object per kind of
// failure (an ERROR_* code) that lists the files it concerns, each with its
// error, and names one of them as the main file of its message. Failures of a
// kind are merged into one object; files whose download moved on are pruned;
// an object without files is dropped by its holders. A folder shows the object
// as one of its errors.
//
// Held by shared pointers; core thread only (the weak references resolve
// entries only there).
class BaseFileEntryError {
 public:
  enum Kind : int32_t {
    ERROR_NO_ERROR = 0,
    ERROR_PARENT_CHANGED = 1,
    ERROR_FILE_CHANGED = 2,
    ERROR_PARENT_REMOVED = 3,
    ERROR_FILE_REMOVED = 4,
    ERROR_BAD_FILE_HASH = 5,
    ERROR_FIX_SUFFIX_FILE = 6,
    ERROR_RECHECK = 7,
    ERROR_BAD_PIECE_HASH = 8,
    ERROR_WRITE_TO_DISK = 9,
    ERROR_SOURCE_HAS_PROBLEM = 11,
    ERROR_INACTIVE_TIMEOUT = 16,
  };
  static constexpr int32_t kKindCount = 17;
  static constexpr uint64_t kDefaultLimit = 100;

  BaseFileEntryError(int32_t kind, const ErrorInfo& error);
  virtual ~BaseFileEntryError() = default;
  BaseFileEntryError(const BaseFileEntryError&) = delete;
  BaseFileEntryError& operator=(const BaseFileEntryError&) = delete;

  // The same kind (and, in the subclasses, the same files).
  virtual bool IsSame(const BaseFileEntryError* other) const;
  // The same kind and every file of other is here too.
  virtual bool Includes(const BaseFileEntryError* other) const;
  // Drops the files whose failure no longer holds; false when none is left.
  virtual bool Refresh() = 0;
  virtual std::string GetMessage() const = 0;
  // Makes entry the main file (error replaces the main error only when it is
  // one); the subclasses list it too.
  virtual void AddEntry(SyncFileEntry* entry, const ErrorInfo& error);
  virtual bool HasEntry(const SyncFileEntry& entry) const;
  // The error recorded for entry; the empty value when there is none.
  virtual const ErrorInfo& GetErrorInfo(const SyncFileEntry& entry) const;
  // Takes other's files; false when other is of another kind.
  virtual bool Merge(const BaseFileEntryError* other);
  virtual uint64_t GetErrorCode() const;
  // Failures not shown to the user.
  virtual bool IsSilent() const { return false; }
  // False for an object of no kind whose error is none: it tells of no
  // failure, and the download it ended is asked for again.
  bool IsFailure() const { return kind_ != ERROR_NO_ERROR || error_.IsError(); }
  virtual uint64_t GetCount() const { return 1; }
  // count files are as many as the object takes.
  virtual bool IsOverLimit(uint64_t count) const;

  // The file has made no progress that would clear a failure recorded with
  // pieces present (the test of Refresh without the error's own condition).
  bool IsFileStillFailing(const SyncFileEntry& entry, uint64_t pieces) const;
  static bool IsTimeoutKind(int32_t kind) { return kind == ERROR_INACTIVE_TIMEOUT; }
  // The pieces recorded for an entry: its present pieces when it is a file or
  // stream with data, else 0.
  static uint64_t PiecesOf(const SyncFileEntry& entry);

  int32_t GetKind() const { return kind_; }
  const std::string& GetPath() const { return path_; }
  const ErrorInfo& GetError() const { return error_; }
  uint64_t GetLimit() const { return limit_; }
  void SetLimit(uint64_t limit) { limit_ = limit; }
  SyncFileEntry* GetEntry() const { return entry_.Get(); }

 protected:
  // Forgets the main file.
  void ClearMain();

  FileEntryWeakPtr entry_;
  std::string path_;
  uint64_t pieces_ = 0;
  ErrorInfo error_;
  const int32_t kind_;
  uint64_t limit_ = kDefaultLimit;
};

// A failure of one kind over many files, each with its own error.
class FileEntryError : public BaseFileEntryError {
 public:
  struct FileRecord {
    uint64_t pieces = 0;
    ErrorInfo error;
  };
  using Files = std::map<FileEntryWeakPtr, FileRecord>;

  FileEntryError(int32_t kind, const ErrorInfo& error);
  explicit FileEntryError(const ErrorInfo& error) : FileEntryError(ERROR_NO_ERROR, error) {}

  bool IsSame(const BaseFileEntryError* other) const override;
  bool Includes(const BaseFileEntryError* other) const override;
  bool Refresh() override;
  std::string GetMessage() const override;
  void AddEntry(SyncFileEntry* entry, const ErrorInfo& error) override;
  bool HasEntry(const SyncFileEntry& entry) const override;
  const ErrorInfo& GetErrorInfo(const SyncFileEntry& entry) const override;
  bool Merge(const BaseFileEntryError* other) override;
  bool IsSilent() const override;
  uint64_t GetCount() const override { return files_.size(); }

  // Lists the file unless the object is full; true when it is listed or
  // gone (a file no longer there is not added).
  bool AddFile(const FileEntryWeakPtr& file, const ErrorInfo& error);
  void RemoveFile(const FileEntryWeakPtr& file);
  const Files& GetFiles() const { return files_; }

 protected:
  // The first listed file that still resolves becomes the main one; none
  // left clears the main file.
  void ChooseNewMain();

  Files files_;
};

// Files whose uploading agent reported a problem; kept by the transfer's
// statistics pass and never shown as a failure of its own.
class SourceFileEntryError : public FileEntryError {
 public:
  SourceFileEntryError();

  std::string GetMessage() const override;
  void AddEntry(SyncFileEntry* entry, const ErrorInfo& error) override;
  const ErrorInfo& GetErrorInfo(const SyncFileEntry& entry) const override;
  bool IsSilent() const override { return true; }
  bool IsOverLimit(uint64_t count) const override { return count > 9999; }

  bool AddFile(const FileEntryWeakPtr& file);
};

// Downloads abandoned because their torrents stayed inactive too long.
class TimeoutTorrentError : public BaseFileEntryError {
 public:
  TimeoutTorrentError();

  bool IsSame(const BaseFileEntryError* other) const override;
  bool Includes(const BaseFileEntryError* other) const override;
  bool Refresh() override;
  std::string GetMessage() const override;
  void AddEntry(SyncFileEntry* entry, const ErrorInfo& error) override;
  bool HasEntry(const SyncFileEntry& entry) const override;
  bool Merge(const BaseFileEntryError* other) override;
  uint64_t GetErrorCode() const override;
  uint64_t GetCount() const override { return files_.size(); }

  bool AddFile(const FileEntryWeakPtr& file);
  const std::set<FileEntryWeakPtr>& GetFiles() const { return files_; }

 private:
  std::set<FileEntryWeakPtr> files_;
};

// "ERROR_..." of a kind; "unknown" for values without a name.
const char* FileEntryErrorKindName(int32_t kind);
// The kind of one of the names; ERROR_NO_ERROR for any other text.
int32_t FileEntryErrorKindFromName(std::string_view name);

// The message of a kind for a main file at path among fileCount files, with
// the suffix after it; the empty text for an empty path.
std::string FormatFileErrorText(int32_t kind, std::string_view path, uint64_t fileCount,
                                std::string_view suffix);
// The suffix is ", error=" and the error's text.
std::string FormatFileErrorMessage(int32_t kind, std::string_view path, uint64_t fileCount,
                                   const ErrorInfo& error);
// The suffix is ", errors=" and the texts of the errors, one a line.
std::string FormatFileErrorsMessage(int32_t kind, std::string_view path, uint64_t fileCount,
                                    const std::vector<ErrorInfo>& errors);
