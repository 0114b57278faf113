#include "core/TransferWarning.h"

#include <algorithm>
#include <cerrno>

#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/TransferWarningConflictFileName.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/FormatArgs.h"

namespace {

bool IsValidWarningType(int32_t type) {
  return type >= 1 && type <= 34;
}

constexpr bool kWhenIgnored = true;
constexpr bool kNever = false;

// clang-format off
constexpr FileWarningKind kFileWarningKinds[] = {
  {1, SE_NO_ERROR, nullptr, nullptr, kWhenIgnored},
  {2, SE_FS_LOCKED_FILES,
   "File '%w' is opened by another application, agent can't process it",
   "File '%w' and %z more files are opened by another application, agent can't process them",
   kWhenIgnored},
  {3, SE_FS_FILE_WAS_MODIFIED,
   "Marlund Agent cannot upload the file '%w'. The file was modified during upload process",
   "Marlund Agent cannot upload the file '%w' and %z other files'. The files were modified during upload process",
   kWhenIgnored},
  {5, SE_FS_CANNOT_WRITE_ACL,
   "Marlund Agent cannot set ACL to file '%w': not enough privileges or a new permission is incorrect",
   "Marlund Agent cannot set ACL to file '%w' and %z other files': not enough privileges or new permissions are incorrect",
   kWhenIgnored},
  {10, SE_FS_CANNOT_READ_ACL,
   "Can't read ACL of file '%w', it won't be synced",
   "Can't read ACL of file '%w' and %z more, they won't be synced", kWhenIgnored},
  {11, SE_FS_CANNOT_SET_MODIFICATION_TIME,
   "Can't set modification time to file '%w', it won't be synced",
   "Can't set modification time to file '%w' and %z more, they won't be synced", kWhenIgnored},
  {12, SE_FS_INVALID_FILENAME,
   "Can't download file '%w': filename contains unsupported characters",
   "Can't download file '%w' and %z more: filenames contain unsupported characters", kWhenIgnored},
  {13, SE_FS_FILE_PERMISSIONS_ERROR,
   "There is not enough permissions to access the file '%w'",
   "There is not enough permissions to access the file '%w' and %z more", kWhenIgnored},
  {15, SE_FS_UNSUPPORT_SYMLINK,
   "Job can't finish - symlink detected in job folder: '%w'",
   "Job can't finish - symlink detected in job folder: '%w' and %z more", kWhenIgnored},
  {16, SE_FS_INVALID_MODIFICATION_TIME,
   "File '%w' has invalid modification time, it won't be synced",
   "File '%w' and %z more have invalid modification time, they won't be synced", kWhenIgnored},
  {17, SE_FS_INVALID_UNICODE_IN_FILE_NAME,
   "File '%w' has invalid unicode in its name, it won't be synced",
   "File '%w' and %z more have invalid unicode in their name, they won't be synced", kNever},
  {18, SE_FS_CANT_LIST_FOLDER,
   "Can't list folder '%w', its contents won't be synced",
   "Can't list folder '%w' and %z more, their contents won't be synced", kWhenIgnored},
  {19, SE_FS_DEHYDRATE_POSTPONED,
   "Can't dehydrate file '%w' right now, it wasn't uploaded to reference peers yet",
   "Can't dehydrate file '%w' and %z more right now, it wasn't uploaded to reference peers yet",
   kWhenIgnored},
  {20, SE_FS_CANNOT_READ_OWNER_GROUP_ACL,
   "Can't read ACL of file '%w', it won't be synced. There's no name associated with UID/GID",
   "Can't read ACL of file '%w' and %z more, they won't be synced. There's no name associated with UID/GID",
   kWhenIgnored},
  {21, SE_FS_CANT_WRITE_FILE, "Cannot write file '%w'", "Cannot write file '%w' and %z more",
   kWhenIgnored},
  {22, SE_FS_CANT_READ_FILE, "Cannot read file '%w'", "Cannot read file '%w' and %z more",
   kWhenIgnored},
  {23, SE_FS_PLACEHOLDER_ERROR, "Cannot create or update placeholder for '%w'",
   "Cannot create or update placeholder for '%w' and %z more", kWhenIgnored},
  {24, SE_FS_CANT_MOVE_TO_ARCHIVE, "Cannot move file '%w' to Archive",
   "Cannot move file '%w' to Archive and %z more", kWhenIgnored},
  {25, SE_FS_CANT_DELETE_ARCHIVE_FILE, "Cannot remove '%w' from Archive",
   "Cannot remove '%w' from Archive and %z more", kWhenIgnored},
  {26, SE_FS_CANT_MOVE_SUFFIX, "Cannot finish download of the file '%w'",
   "Cannot finish download of the file '%w' and %z more", kWhenIgnored},
  {27, SE_FS_ERROR_CREATE_FILE, "Cannot create file '%w'", "Cannot create file '%w' and %z more",
   kWhenIgnored},
  {28, SE_FS_EXCESSIVE_FUTURE_MODIFY_TIME,
   "File '%w' will be re-downloaded to the destination Agent, because its modification timestamp has a future date",
   "File '%w' and %z more will be re-downloaded to the destination Agent, because their modification timestamp has a future date",
   kWhenIgnored},
  {30, SE_FS_INVALID_SYMLINK, "Invalid symlink '%w', it won't be synced",
   "Invalid symlink '%w' and %z more, they won't be synced", kNever},
  {31, SE_FS_CANT_WRITE_FS_META, "Can't write metadata to file '%w', it won't be synced",
   "Can't write metadata to file '%w' and %z more, they won't be synced", kNever},
  {32, SE_FS_FILE_UPDATE_COLLISION, "File update collision '%w'",
   "File update collision '%w' and %z more", kNever},
  {33, SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE,
   "File lock acquisition was rejected for file '%w', conflict can happen",
   "File lock acquisition was rejected for file '%w' and %z more, conflict can happen", kNever},
  {34, SE_MOVE_FILES_INPLACE_FAILED, "Failed to move file '%w'",
   "Failed to move file '%w' and %z more", kNever},
};
// clang-format on

// The file-update collision shows only the system error of its first file.
constexpr int32_t kTypeFileUpdateCollision = 32;

// A file-system error kind of an entry and the warning type whose single
// text names it.
struct FSErrorKindText {
  uint32_t kind;
  int32_t warningType;
};

constexpr FSErrorKindText kFSErrorKindTexts[] = {
    {1, 2},   {2, 13},  {3, 5},   {4, 10},           {5, 11},           {6, 12},
    {9, 15},  {10, 16}, {11, 20}, {12, 18},          {13, 21},          {14, 22},
    {15, 23}, {16, 24}, {17, 25}, {18, 26},          {19, 27},          {20, 30},
    {21, 31}, {22, 32}, {23, 33}, {0x80000001u, 19}, {0x80000002u, 28}, {0x80000003u, 34},
};

// The conflict-name warning is not a file kind but lends its single text to
// kind 7.
constexpr uint32_t kFSErrorConflictFileName = 7;
constexpr uint32_t kFSErrorNameTooLong = 8;

}  // namespace

// ---- TransferWarning

TransferWarning::TransferWarning(int32_t warningType) : BaseTransferError(kWarning, warningType) {}

TransferWarning::TransferWarning(const BencodedDict& saved) : BaseTransferError(saved) {
  scopeOrType_ = saved.GetInt("warning_type", 0);
  if (!IsValidWarningType(scopeOrType_)) ASSERT_FAILED();
  if (saved.GetInt64("ignored", 0) != 0) SetFlag(kFlagNotIgnored, false);
}

bool TransferWarning::IsActive() const {
  return BaseError::IsActive() && IsValidWarningType(scopeOrType_);
}

void TransferWarning::WriteState(BencStreamWriter& writer) const {
  BaseTransferError::WriteState(writer);
  writer.AddString("warning_type").AddInt(scopeOrType_);
  writer.AddString("ignored").AddInt(IsIgnored() ? 1 : 0);
}

void TransferWarning::Serialize(BencodedDict& dict, BaseTransfer* transfer, bool withData,
                                uint64_t limit) const {
  BaseTransferError::Serialize(dict, transfer, withData, limit);
  dict.InsertInt64("warning_type", scopeOrType_);
  dict.InsertInt64("ignored", IsIgnored() ? 1 : 0);
}

bool TransferWarning::IsSameType(const std::shared_ptr<BaseTransferError>& other) const {
  return other != nullptr && other->type == kWarning &&
         static_cast<const TransferWarning&>(*other).scopeOrType_ == scopeOrType_;
}

bool TransferWarning::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  return IsSameType(other);
}

std::string TransferWarning::ToDebugString() const {
  std::string text;
  FormatString(text, "warning=%d, ignored=%d, active=%d", scopeOrType_, IsIgnored() ? 1 : 0,
               active ? 1 : 0);
  return text;
}

SYNC_ERROR TransferWarning::GetErrorCode() const {
  ASSERT_FAILED();
  return SE_NO_ERROR;
}

BencEntity TransferWarning::GetDetails() const {
  return BencEntity();
}

// ---- TransferWarningFiles

bool PathVectorLess::operator()(const PathVector& a, const PathVector& b) const {
  const size_t common = std::min(a.Size(), b.Size());
  for (size_t i = 0; i < common; ++i) {
    const int order = a[i].compare(b[i]);
    if (order != 0) return order < 0;
  }
  return a.Size() < b.Size();
}

const FileWarningKind* FindFileWarningKind(int32_t type) {
  for (const FileWarningKind& kind : kFileWarningKinds) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

TransferWarningFiles::TransferWarningFiles(int32_t warningType) : TransferWarning(warningType) {}

TransferWarningFiles::TransferWarningFiles(const BencodedDict& saved) : TransferWarning(saved) {
  const BencEntity* files = saved.Find("files");
  if (files == nullptr || !files->IsList() || files->AsList().GetCount() == 0) return;
  const BencodedList& list = files->AsList();
  const bool componentLists = list.ElementAt(0)->IsList();
  const int64_t now = CachedMonotonicSeconds();
  for (size_t i = 0; i < list.GetCount(); ++i) {
    const BencEntity* element = list.ElementAt(i);
    std::string text;
    if (componentLists) {
      if (!element->IsList()) continue;
      for (size_t c = 0; c < element->AsList().GetCount(); ++c) {
        if (c != 0) text += '/';
        text += element->AsList().GetStringRefOrEmpty(c);
      }
    } else {
      text = element->IsString() ? element->GetString() : std::string();
    }
    PathVector path = PathVector::FromString(text, '/');
    if (path.IsEmpty()) continue;
    files_.emplace(std::move(path), WarningFileRecord{now, ErrorInfo()});
  }
}

bool TransferWarningFiles::IsActive() const {
  return TransferWarning::IsActive() && !files_.empty();
}

int32_t TransferWarningFiles::Refresh(BaseTransfer*, bool) {
  return files_.empty() ? kRefreshDrop : kRefreshUnchanged;
}

void TransferWarningFiles::WriteState(BencStreamWriter& writer) const {
  TransferWarning::WriteState(writer);
  writer.AddString("files").AddToken(BencStreamWriter::kListStart);
  for (const auto& [path, record] : files_) {
    writer.AddToken(BencStreamWriter::kListStart);
    for (size_t i = 0; i < path.Size(); ++i) {
      writer.AddBytes(path[i].data(), static_cast<int32_t>(path[i].size()));
    }
    writer.AddToken(BencStreamWriter::kListEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
}

void TransferWarningFiles::SerializeData(BencodedDict& data, BaseTransfer* transfer,
                                         uint64_t limit) const {
  BencEntity* list = StartFilesData(data, transfer);
  if (list == nullptr) return;
  for (const auto& [path, record] : files_) {
    if (limit != 0 && list->AsList().GetCount() >= limit) break;
    BencodedDict* file = list->AsList().AppendDict();
    file->InsertUtf8String("path", path.Join(0, '/'));
    file->InsertUtf8String("name", path[path.Size() - 1]);
  }
}

int32_t TransferWarningFiles::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  if (!IsSameType(other)) return kNotMerged;
  if (!other->IsActive()) return kNothingToTake;
  const auto* files = dynamic_cast<const TransferWarningFiles*>(other.get());
  if (files == nullptr) return kNotMerged;
  const size_t before = files_.size();
  for (const auto& [path, record] : files->files_) files_.emplace(path, record);
  if (files_.size() > before) last_updated = std::max(last_updated, other->last_updated);
  return kMerged;
}

bool TransferWarningFiles::IsPersistent() const {
  const FileWarningKind* kind = FindFileWarningKind(scopeOrType_);
  return IsIgnored() && (kind == nullptr || kind->savedWhenIgnored);
}

std::string TransferWarningFiles::GetDescription() const {
  const FileWarningKind* kind = FindFileWarningKind(scopeOrType_);
  if (kind == nullptr || kind->single == nullptr) return std::string();
  auto [name, error] = GetFirstFile();
  if (scopeOrType_ == kTypeFileUpdateCollision)
    error = ErrorInfo::FromSystemError(error.system_error);
  return FormatWarningText(name, error, GetCount(), kind->single, kind->plural);
}

SYNC_ERROR TransferWarningFiles::GetErrorCode() const {
  const FileWarningKind* kind = FindFileWarningKind(scopeOrType_);
  if (kind == nullptr || kind->code == SE_NO_ERROR) return TransferWarning::GetErrorCode();
  return kind->code;
}

void TransferWarningFiles::AddFile(const PathVector& path, const ErrorInfo& error) {
  if (path.IsEmpty()) return;
  auto found = files_.find(path);
  if (found == files_.end()) {
    if (IsOverRepeatLimit(files_.size())) return;
    found = files_.emplace(path, WarningFileRecord()).first;
  }
  found->second.lastTime = CachedMonotonicSeconds();
  found->second.error = error;
  MarkUpdated();
}

std::pair<std::string, ErrorInfo> TransferWarningFiles::GetFirstFile() const {
  if (files_.empty()) return {std::string(), ErrorInfo()};
  const auto& [path, record] = *files_.begin();
  // Its path in the folder: a name alone does not say which of the folder's
  // files it is.
  return {path.Join(0, '/'), record.error};
}

int32_t TransferWarningFiles::RefreshWithFilesController(BaseTransfer* transfer) {
  if (transfer == nullptr || transfer->filesController == nullptr) return kRefreshDrop;
  return TransferWarningFiles::Refresh(transfer, false);
}

void TransferWarningConflict::AddLostEdit(const PathVector& path, const std::string& archivedPath,
                                          const std::string& deletedWhy) {
  AddFile(path, ErrorInfo());
  if (HasFile(path)) archived_[path] = Fate{archivedPath, deletedWhy};
}

std::string TransferWarningConflict::GetDescription() const {
  if (files_.empty()) return std::string();
  const auto first = archived_.find(files_.begin()->first);
  if (first == archived_.end()) return TransferWarningFiles::GetDescription();
  const std::string name = files_.begin()->first.Join(0, '/');
  const std::string_view shown = name;
  std::string text;
  const Fate& fate = first->second;
  const bool deleted = fate.archivedPath.empty();
  const char* place = deleted ? fate.deletedWhy.c_str() : fate.archivedPath.c_str();
  if (GetCount() < 2) {
    FormatString(text, deleted ? kLostEditDeletedSingle : kLostEditSingle, &shown, place);
  } else {
    FormatString(text, deleted ? kLostEditDeletedPlural : kLostEditPlural, &shown, GetCount() - 1,
                 place);
  }
  return text;
}

// ---- Texts of an entry's file-system errors

std::string GetFSErrorText(const SyncFileEntry& entry, uint32_t kind) {
  const std::string_view name = entry.GetNameView();
  if (name.empty()) return std::string();
  const ErrorInfo noError;
  if (kind == kFSErrorConflictFileName) {
    const char* text = TransferWarningConflictFileName::kSingleText;
    return FormatWarningText(name, noError, 0, text, text);
  }
  if (kind == kFSErrorNameTooLong) {
    return FormatFileErrorMessage(BaseFileEntryError::ERROR_NO_ERROR, entry.GetFullPath(), 1,
                                  ErrorInfo::FromSystemError(ENAMETOOLONG));
  }
  for (const FSErrorKindText& known : kFSErrorKindTexts) {
    if (known.kind != kind) continue;
    const FileWarningKind* warning = FindFileWarningKind(known.warningType);
    return FormatWarningText(name, noError, 0, warning->single, warning->plural);
  }
  return std::string();
}
