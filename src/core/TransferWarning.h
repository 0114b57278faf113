#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/BaseTransferError.h"
#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "fs/util/PathVector.h"

class BencEntity;
class SyncFileEntry;

// A folder's warning of one type (1 to 34): a folder holds at most one
// warning of each type, and later reports of the type merge into it. The
// user may ignore a warning (flag bit 1 cleared). Core thread only.
class TransferWarning : public BaseTransferError {
 public:
  explicit TransferWarning(int32_t warningType);
  // "warning_type" and "ignored" of a saved warning.
  explicit TransferWarning(const BencodedDict& saved);

  bool IsActive() const override;
  void WriteState(BencStreamWriter& writer) const override;
  void Serialize(BencodedDict& dict, BaseTransfer* transfer, bool withData,
                 uint64_t limit) const override;
  bool IsPersistent() const override { return true; }
  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  std::string ToDebugString() const override;
  std::string GetDescription() const override { return std::string(); }
  // The warning's code; a kind without one reports a non-fatal assertion and
  // answers 0.
  virtual SYNC_ERROR GetErrorCode() const;
  // Extra facts for the console; empty but for the tracker warning.
  virtual BencEntity GetDetails() const;

  int32_t GetWarningType() const { return scopeOrType_; }

 protected:
  // other is a warning of this warning's type.
  bool IsSameType(const std::shared_ptr<BaseTransferError>& other) const;
};

// Orders paths component by component, byte by byte; a path sorts before
// the paths it is an ancestor of.
struct PathVectorLess {
  bool operator()(const PathVector& a, const PathVector& b) const;
};

// What a file warning keeps for one listed file.
struct WarningFileRecord {
  int64_t lastTime = 0;  // the core's cached monotonic seconds of the last report
  ErrorInfo error;
};

// A warning that lists the folder's files that had one kind of problem, in
// path order, at most the repeat limit of them as they are reported. The
// kinds differ in their type, code, texts and whether they are saved when
// ignored (FileWarningKind).
class TransferWarningFiles : public TransferWarning {
 public:
  using FileMap = std::map<PathVector, WarningFileRecord, PathVectorLess>;

  explicit TransferWarningFiles(int32_t warningType);
  // The saved "files": lists of components or path texts.
  explicit TransferWarningFiles(const BencodedDict& saved);

  bool IsActive() const override;
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return files_.size(); }
  void WriteState(BencStreamWriter& writer) const override;
  void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  // Saved only while ignored, and never for the kinds that are not kept.
  bool IsPersistent() const override;
  std::string GetDescription() const override;
  SYNC_ERROR GetErrorCode() const override;

  // Lists the file or updates its record; a new file is dropped once the
  // repeat limit is reached.
  void AddFile(const PathVector& path, const ErrorInfo& error);
  void RemoveFile(const PathVector& path) { files_.erase(path); }
  bool HasFile(const PathVector& path) const { return files_.count(path) != 0; }
  // The last component of the first file in path order and its error; an
  // empty name for an empty list.
  std::pair<std::string, ErrorInfo> GetFirstFile() const;
  const FileMap& GetFiles() const { return files_; }

 protected:
  // 0 without the transfer's files controller, else the files answer.
  int32_t RefreshWithFilesController(BaseTransfer* transfer);

  FileMap files_;
};

// One file warning kind: its type, code, texts and persistence.
struct FileWarningKind {
  int32_t type;
  SYNC_ERROR code;     // 0: the kind has none
  const char* single;  // "%w": the first file's name; null: no text
  const char* plural;  // "%w", then "%z": the number of further files
  bool savedWhenIgnored;
};

// The kind of a file warning type; null for a type that is not a file kind.
const FileWarningKind* FindFileWarningKind(int32_t type);

// The file kinds by their names. Each is a TransferWarningFiles of its type.
template <int32_t Type>
class TransferWarningFileKind : public TransferWarningFiles {
 public:
  static constexpr int32_t kType = Type;
  TransferWarningFileKind() : TransferWarningFiles(Type) {}
  explicit TransferWarningFileKind(const BencodedDict& saved) : TransferWarningFiles(saved) {}
};

// The file kinds whose checks look at the folder's entries: dropped while
// the folder has no files controller (not loaded); the next report makes
// them again.
template <int32_t Type>
class TransferWarningEntryFileKind : public TransferWarningFileKind<Type> {
 public:
  using TransferWarningFileKind<Type>::TransferWarningFileKind;
  int32_t Refresh(BaseTransfer* transfer, bool) override {
    return this->RefreshWithFilesController(transfer);
  }
};

// Files whose download collides with a local file. A file whose edit made
// here lost to a peer's later edit also names where the version from here
// went, and the warning then has the words that say so.
class TransferWarningConflict : public TransferWarningEntryFileKind<1> {
 public:
  using TransferWarningEntryFileKind<1>::TransferWarningEntryFileKind;
  static constexpr const char* kLostEditSingle =
      "'%w' was edited here and on another agent: the other agent's later edit was kept, and the "
      "version from here was moved to '%s'";
  static constexpr const char* kLostEditPlural =
      "'%w' and %z more files were edited here and on another agent: the later edits were kept, "
      "and the versions from here were moved to the Archive, the first to '%s'";
  static constexpr const char* kLostEditDeletedSingle =
      "'%w' was edited here and on another agent: the other agent's later edit was kept, and the "
      "version from here was deleted: %s";
  static constexpr const char* kLostEditDeletedPlural =
      "'%w' and %z more files were edited here and on another agent: the later edits were kept, "
      "and the versions from here were archived or deleted, the first deleted: %s";
  // archivedPath: the version's place, relative to the folder's root; empty
  // where it was deleted, for the reason deletedWhy gives.
  void AddLostEdit(const PathVector& path, const std::string& archivedPath,
                   const std::string& deletedWhy);
  std::string GetDescription() const override;

 private:
  struct Fate {
    std::string archivedPath;
    std::string deletedWhy;
  };
  std::map<PathVector, Fate, PathVectorLess> archived_;
};
using TransferWarningFileLocked = TransferWarningFileKind<2>;
using TransferWarningFileModified = TransferWarningFileKind<3>;
using TransferWarningWriteACL = TransferWarningFileKind<5>;
using TransferWarningReadACL = TransferWarningFileKind<10>;
using TransferWarningSetModificationTime = TransferWarningFileKind<11>;
using TransferWarningInvalidFileName = TransferWarningFileKind<12>;
using TransferWarningFilePermissions = TransferWarningFileKind<13>;
using TransferWarningUnsupportSymlink = TransferWarningFileKind<15>;
using TransferWarningInvalidModificationTime = TransferWarningFileKind<16>;
// Names a scan found not to be valid Unicode.
using TransferWarningInvalidUnicodeInFileName = TransferWarningEntryFileKind<17>;
using TransferWarningCantListFolder = TransferWarningFileKind<18>;
using TransferWarningDehydratePostponed = TransferWarningFileKind<19>;
using TransferWarningReadOwnerGroupACL = TransferWarningFileKind<20>;
using TransferWarningErrorWriteFile = TransferWarningFileKind<21>;
using TransferWarningErrorReadFile = TransferWarningFileKind<22>;
using TransferWarningErrorPlaceholder = TransferWarningFileKind<23>;
using TransferWarningUnableToMoveFileToArchive = TransferWarningFileKind<24>;
using TransferWarningCantDeleteArchiveFile = TransferWarningFileKind<25>;
using TransferWarningCantMoveSuffix = TransferWarningFileKind<26>;
using TransferWarningCantCreateFile = TransferWarningFileKind<27>;
using TransferWarningExcessiveFutureModifyTime = TransferWarningFileKind<28>;
using TransferWarningInvalidSymlink = TransferWarningFileKind<30>;
using TransferWarningWriteFSMeta = TransferWarningFileKind<31>;
using TransferWarningFileUpdateCollision = TransferWarningFileKind<32>;
using TransferWarningSharedLockRejectedDueAccessRace = TransferWarningFileKind<33>;
using TransferWarningMoveFailed = TransferWarningFileKind<34>;

// The user text of one of the entry's file-system error kinds: the single
// text of the matching warning kind with the entry's name, or for kind 8 the
// download error of a name that is too long; empty for an unknown kind and
// for an entry without a name.
std::string GetFSErrorText(const SyncFileEntry& entry, uint32_t kind);
