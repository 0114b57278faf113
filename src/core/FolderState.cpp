/*
 * Keeps what stops or hinders one transfer: bit masks of pause and stop reasons, upload and
 * download switches, and an ordered list of shared error and warning objects. A report enters
 * through HandleTransferError, which drops it as a duplicate, lets a listed object absorb it, or
 * passes it to AddError; Load feeds saved objects straight to AddError. AddError, UpdateError and
 * RemoveError write the log and tell the transfer's listeners about objects whose active field is
 * set. The queries and the API writers walk the same list and look at each object's type tag
 * before casting it. Once the owner is detached, logging and events quietly do nothing.
 */
#include "core/FolderState.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/FileEntryError.h"
#include "core/ReadTransferError.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "fs/FSBridgeImplBase.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "posix/MainLoop.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/FormatArgs.h"

namespace {

bool IsError(const BaseTransferError& error) {
  return error.type == BaseError::kError;
}
bool IsWarning(const BaseTransferError& error) {
  return error.type == BaseError::kWarning;
}
// Any flag bit left makes an error count as shown; the getters below use this test, while the
// serializers ask IsIgnored.
bool IsShown(const BaseTransferError& error) {
  return error.GetFlags() != 0;
}

// The cast is unchecked, so callers must have established IsError first; a warning passed here
// would be undefined behaviour.
int32_t ScopeOf(const BaseTransferError& error) {
  return static_cast<const TransferError&>(error).GetScope();
}

// The counterpart for warnings, with the same precondition: IsWarning has to hold before the call.
int32_t WarningTypeOf(const BaseTransferError& error) {
  return static_cast<const TransferWarning&>(error).GetWarningType();
}

// The per-file download error that a scope-8 error shows, or null.
const TransferErrorFileEntry* AsFileEntryError(const BaseTransferError& error) {
  // IsError must stay the left operand, because ScopeOf casts without checking. An error of scope
  // 8 that is of another class passes this line and becomes null in the dynamic_cast.
  if (!IsError(error) || ScopeOf(error) != FolderState::kScopeFileEntry) return nullptr;
  return dynamic_cast<const TransferErrorFileEntry*>(&error);
}

// The order in which the user's ignoring folds warnings of one type.
constexpr int32_t kIgnoredMergeOrder[] = {1,  2,  3,  5,  10, 20, 11, 9,
                                          13, 12, 15, 16, 19, 18, 30, 31};

constexpr SYNC_ERROR kClusterVersionIsOld = SE_CLUSTER_VERSION_IS_OLD;
constexpr const char* kClusterResizeText =
    "Changing the size of High availability group %s was not processed properly for this "
    "Agent. Please restart the Agent.";

}  // namespace

FolderState::FolderState(BaseTransfer* transfer) : transfer_(transfer) {
  if (transfer_ == nullptr) ASSERT_FAILED();
}

// ---- Reasons and switches

void FolderState::SetInitialState(bool pausedGlobal, bool stoppedGlobal) {
  started_ = true;
  // Reasons are separate bits so that they can come and go independently: a restored user pause
  // (0x2) plus the global one (0x1) gives 0x3, and removing the global bit later still leaves the
  // user's pause.
  if (pausedGlobal) pauseReasons_ |= kPausedGlobal;
  if (stoppedGlobal) stopReasons_ |= kStoppedGlobal;
}

// Asks every object, warnings and ignored ones included, whereas GetCriticalErrors looks at errors
// only.
bool FolderState::HasCriticalError() const {
  for (const auto& error : errors_) {
    if (error->IsCritical()) return true;
  }
  return false;
}

bool FolderState::CanDownload() const {
  if (HasCriticalError()) return false;
  // One bit in either mask is enough to block, whatever its meaning, so further reason bits need
  // no change here.
  if (pauseReasons_ != 0 || stopReasons_ != 0) return false;
  return !downloadPaused_ && !downloadForbidden_;
}

bool FolderState::CanUpload() const {
  // GetErrorCodeOfScope skips ignored errors. If the scope-3 error has been ignored it returns
  // SE_NO_ERROR, the exemption does not apply, and a critical error blocks the upload like any
  // other.
  if (HasCriticalError() && GetErrorCodeOfScope(3) != SE_FS_NOT_ENOUGH_FREE_SPACE) return false;
  if (pauseReasons_ != 0 || stopReasons_ != 0) return false;
  return !uploadPaused_ && !uploadForbidden_;
}

// ---- Saved form and status

void FolderState::Save(BencStreamWriter& writer) const {
  // Only the user's own reasons are stored. The global and tag bits stay out of the record, so a
  // restart does not turn an agent-wide pause into a lasting one of this folder.
  writer.AddString("paused").AddInt(IsPausedBy(kPausedByUser) ? 1 : 0);
  writer.AddString("stopped").AddInt(IsStoppedBy(kStoppedByUser) ? 1 : 0);
  writer.AddString("mergeWhilePaused").AddInt(mergeWhilePaused_ ? 1 : 0);
  // The list is opened and closed even when no object is persistent, so the key always has a value
  // and the record stays well formed.
  writer.AddString("errors").AddToken(BencStreamWriter::kListStart);
  for (const auto& error : errors_) {
    if (!error->IsPersistent()) continue;
    writer.AddToken(BencStreamWriter::kDictStart);
    error->WriteState(writer);
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
}

void FolderState::Load(const BencodedDict& saved) {
  // The older name of the user pause decides alone when present.
  const char* pausedKey = saved.Find("stopped_by_user") != nullptr ? "stopped_by_user" : "paused";
  // Bits are only added, never cleared. With "stopped_by_user" 0 and "paused" 1 the user pause is
  // not set, because the older key is the one read.
  if (saved.GetInt64(pausedKey, 0) != 0) pauseReasons_ |= kPausedByUser;
  mergeWhilePaused_ = saved.GetInt64("mergeWhilePaused", 0) != 0;
  if (saved.GetInt64("stopped", 0) != 0) stopReasons_ |= kStoppedByUser;
  const BencEntity* list = saved.Find("errors");
  // The reasons are restored by now, so a record with a missing or mistyped error list still
  // brings them back.
  if (list == nullptr || !list->IsList()) return;
  for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
    const BencodedDict* element = list->AsList().GetDict(i);
    // An element that is not a dictionary is skipped and the rest still load.
    if (element == nullptr) continue;
    // Goes to AddError and not HandleTransferError: saved objects are neither compared nor merged,
    // and they keep their saved order. An unreadable one gives null and is left out.
    if (std::shared_ptr<BaseTransferError> error = ReadTransferError(*element)) AddError(error);
  }
}

BencodedDict& FolderState::GetStatus(BencodedDict& status) const {
  // A key the caller filled already keeps its value.
  const auto put = [&status](const char* key, bool value) {
    if (status.Find(key) == nullptr) status.InsertInt(key, value ? 1 : 0);
  };
  put("paused", IsPausedBy(kPausedByUser));
  put("pausedGlobal", IsPausedBy(kPausedGlobal));
  put("pausedTag", IsPausedBy(kPausedByTag));
  put("uploadPaused", uploadPaused_);
  put("downloadPaused", downloadPaused_);
  put("stopped", IsStoppedBy(kStoppedByUser));
  put("stoppedGlobal", IsStoppedBy(kStoppedGlobal));
  put("mergeWhilePaused", mergeWhilePaused_);
  // Without a shown error the "errors" key is not written at all, so a reader has to treat it as
  // optional.
  if (GetLastError() == nullptr) return status;
  BencEntity* list = status.InsertList("errors");
  if (list == nullptr) return status;
  for (const auto& error : errors_) {
    if (!IsError(*error)) continue;
    BencodedDict* item = list->AsList().AppendDict();
    item->InsertInt("scope", ScopeOf(*error));
    item->InsertInt64("error",
                      static_cast<int64_t>(static_cast<const TransferError&>(*error).GetCode()));
  }
  return status;
}

// ---- Queries

std::shared_ptr<BaseTransferError> FolderState::GetLastError() const {
  // AddError appends, so walking backwards meets the newest object first. A report merged into a
  // listed object does not move it: its place still reflects when that object was added.
  for (auto error = errors_.rbegin(); error != errors_.rend(); ++error) {
    if (IsError(**error) && IsShown(**error)) return *error;
  }
  return nullptr;
}

ErrorInfo FolderState::GetLastErrorInfo() const {
  const std::shared_ptr<BaseTransferError> error = GetLastError();
  if (error == nullptr) return ErrorInfo();
  return ErrorInfo(static_cast<const TransferError&>(*error).GetCode(), error->GetDescription());
}

FolderState::ErrorList FolderState::GetErrors() const {
  ErrorList result;
  for (const auto& error : errors_) {
    if (IsError(*error) && IsShown(*error)) result.push_back(error);
  }
  return result;
}

// Ignored errors are included here, unlike in GetErrors, since ignoring an error does not stop it
// from being critical.
FolderState::ErrorList FolderState::GetCriticalErrors() const {
  ErrorList result;
  for (const auto& error : errors_) {
    if (IsError(*error) && error->IsCritical()) result.push_back(error);
  }
  return result;
}

// Takes the oldest shown match, the opposite end from GetLastError. SE_NO_ERROR stands for both no
// error of the scope and only ignored ones.
SYNC_ERROR FolderState::GetErrorCodeOfScope(int32_t scope) const {
  for (const auto& error : errors_) {
    if (IsError(*error) && IsShown(*error) && ScopeOf(*error) == scope) {
      return static_cast<const TransferError&>(*error).GetCode();
    }
  }
  return SE_NO_ERROR;
}

std::shared_ptr<BaseTransferError> FolderState::FindErrorById(uint64_t id) const {
  for (const auto& error : errors_) {
    // Objects in the list are expected to have a nonzero id; each one passed on the way to the
    // match is checked.
    if (error->id == 0) ASSERT_FAILED();
    if (error->id == id) return error;
  }
  return nullptr;
}

// The result is an iterator into a deque, so it must be used before anything is added or erased.
// Ignored warnings are found as well.
FolderState::Position FolderState::FindWarningOfType(int32_t warningType) {
  for (auto position = errors_.begin(); position != errors_.end(); ++position) {
    if (IsWarning(**position) && WarningTypeOf(**position) == warningType) return position;
  }
  return errors_.end();
}

bool FolderState::HasWarningOfType(int32_t warningType) const {
  for (const auto& error : errors_) {
    if (IsWarning(*error) && WarningTypeOf(*error) == warningType) return true;
  }
  return false;
}

// The active test here is IsActive(), which asks the object itself; it is not the active field
// that governs announcements.
bool FolderState::KeepsLocalChanges() const {
  for (const auto& error : errors_) {
    if (IsWarning(*error) && WarningTypeOf(*error) == TransferWarningInvalidatedFiles::kType &&
        error->IsActive() && !error->IsIgnored()) {
      return true;
    }
  }
  return false;
}

bool FolderState::HoldsUnwritableFiles() const {
  // Permissions, writing, putting a download in place, creating.
  static constexpr int32_t kTypes[] = {13, 21, 26, 27};
  for (const auto& error : errors_) {
    // The type test has to come first, as WarningTypeOf below casts the object as a warning.
    if (!IsWarning(*error) || !error->IsActive() || error->IsIgnored()) continue;
    const int32_t type = WarningTypeOf(*error);
    if (std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes)) return true;
  }
  return false;
}

std::shared_ptr<BaseFileEntryError> FolderState::FindFileEntryError(int32_t kind) const {
  for (const auto& error : errors_) {
    const TransferErrorFileEntry* entryError = AsFileEntryError(*error);
    if (entryError != nullptr && entryError->GetItem()->GetKind() == kind) {
      return entryError->GetItem();
    }
  }
  return nullptr;
}

FolderState::ErrorList FolderState::GetFileEntryErrors(bool all) const {
  ErrorList result;
  for (const auto& error : errors_) {
    // Scope alone decides, so a scope-8 error that is not a TransferErrorFileEntry is returned
    // too, although FindFileEntryError would pass it over.
    if (IsError(*error) && ScopeOf(*error) == kScopeFileEntry && (all || IsShown(*error))) {
      result.push_back(error);
    }
  }
  return result;
}

// One single error must include all of item. If one error holds file a and another holds file b,
// an item with a and b is not reported yet. An ignored error counts, so the user's choice is
// respected.
bool FolderState::IsFileErrorReported(const BaseFileEntryError& item) const {
  for (const auto& error : errors_) {
    const TransferErrorFileEntry* entryError = AsFileEntryError(*error);
    if (entryError != nullptr && entryError->GetItem()->Includes(&item)) return true;
  }
  return false;
}

// ---- List operations

void FolderState::Log(const char* what, const BaseTransferError& error) const {
  if (transfer_ == nullptr) return;
  // The string is kept in a local so that the c_str() pointer stays valid during the call.
  const std::string text = error.ToDebugString();
  LogDebug(LogCategory::kCore, "FolderState[%R]: %s %s", &transfer_->GetLogTag(), what,
           text.c_str());
}

void FolderState::Fire(void (SyncCoreListener::*event)(BaseTransfer*,
                                                       const std::shared_ptr<BaseError>&),
                       const std::shared_ptr<BaseTransferError>& error) const {
  if (transfer_ == nullptr) return;
  // The event takes a reference to a shared_ptr of BaseError, so the pointer is converted into a
  // named object first; it also shares ownership while the listeners run.
  const std::shared_ptr<BaseError> item = error;
  transfer_->GetListeners().Fire(event, transfer_, item);
}

// All of these must hold: the agent is shutting down, the files controller still exists and the
// storage is a cloud one. HandleTransferError asks before comparing, so a refused report does not
// even merge; AddError asks again for objects that reach it directly.
bool FolderState::RefusedDuringShutdown(const BaseTransferError& error) const {
  if (!IsShuttingDown() || transfer_ == nullptr || transfer_->filesController == nullptr) {
    return false;
  }
  if (transfer_->storageBridge == nullptr || !transfer_->storageBridge->IsCloud()) return false;
  Log("Error ignored during shutdown", error);
  return true;
}

void FolderState::RewriteClusterResizeError(std::shared_ptr<BaseTransferError>& error) const {
  if (!IsError(*error)) return;
  // This refers into the object that error points to, so its scope and code have to be read before
  // the pointer is replaced. The reported object itself is not altered.
  const auto& reported = static_cast<const TransferError&>(*error);
  if (reported.GetCode() != kClusterVersionIsOld) return;
  std::string text;
  // Needs transfer_, which the caller has checked. For a group named "A" the text begins "Changing
  // the size of High availability group A was not processed".
  FormatString(text, kClusterResizeText, transfer_->haGroupName.c_str());
  // A plain error in its place: the critical or special kinds' checks do not
  // apply to the restart request.
  error = std::make_shared<TransferError>(reported.GetScope(), kClusterVersionIsOld, text);
}

void FolderState::HandleTransferError(const std::shared_ptr<BaseTransferError>& reported) {
  if (transfer_ == nullptr || reported == nullptr || !reported->IsActive()) return;
  if (RefusedDuringShutdown(*reported)) return;
  std::shared_ptr<BaseTransferError> error = reported;
  // Must precede the comparison: the listed object carries the rewritten text, so a repeated
  // report has to be rewritten before IsSame sees it.
  RewriteClusterResizeError(error);
  // The whole list is searched for a duplicate before any merge is tried; in a single loop an
  // early object could absorb a report that a later one already equals.
  for (const auto& listed : errors_) {
    if (error->IsSame(listed)) return;
  }
  for (const auto& listed : errors_) {
    const int32_t merged = listed->MergeFrom(error);
    // The first object that accepts the report ends the search. A result other than kNotMerged and
    // kMerged means it was taken in without anything to announce.
    if (merged == BaseTransferError::kNotMerged) continue;
    // The listed object stays, so its id is the one listeners must know.
    if (merged == BaseTransferError::kMerged)
      Fire(&SyncCoreListener::OnTransferWarningAdded, listed);
    return;
  }
  AddError(error);
}

void FolderState::AddError(const std::shared_ptr<BaseTransferError>& error) {
  if (RefusedDuringShutdown(*error)) return;
  Log("Added", *error);
  // Set before the object is listed and announced, so that listeners already see it with the
  // folder's limit.
  error->SetRepeatLimit(entriesLimit_);
  errors_.push_back(error);
  // An object with a delay is listed but silent; Tick sets active and sends this event once the
  // delay has passed.
  if (error->active) Fire(&SyncCoreListener::OnTransferWarningAdded, error);
}

void FolderState::UpdateError(const std::shared_ptr<BaseTransferError>& error) {
  Log("Updated", *error);
  if (error->active) Fire(&SyncCoreListener::OnTransferWarningUpdated, error);
}

FolderState::Position FolderState::RemoveError(Position position) {
  // This copy keeps the object alive after the erase, for the event and for callers that hold only
  // the iterator.
  const std::shared_ptr<BaseTransferError> error = *position;
  Log("Removed", *error);
  // Erased before the event, so a listener that reads the list no longer finds it. Other iterators
  // into the deque are invalid from here on; callers continue from the returned one.
  position = errors_.erase(position);
  if (error->active) Fire(&SyncCoreListener::OnTransferWarningRemoved, error);
  return position;
}

void FolderState::ClearError(int32_t scope, SYNC_ERROR code) {
  RemoveErrorsIf([scope, code](const BaseTransferError& error) {
    const auto& transferError = static_cast<const TransferError&>(error);
    return transferError.GetScope() == scope && transferError.GetCode() == code;
  });
}

void FolderState::ClearErrorsOfScope(int32_t scope) {
  RemoveErrorsIf([scope](const BaseTransferError& error) { return ScopeOf(error) == scope; });
}

void FolderState::RemoveErrorsIf(const ErrorPredicate& predicate) {
  if (transfer_ == nullptr) return;
  for (auto position = errors_.begin(); position != errors_.end();) {
    // IsError is tested before the predicate, which is why predicates may cast to TransferError
    // unchecked. Warnings are never removed this way.
    if (IsError(**position) && predicate(**position)) {
      position = RemoveError(position);
    } else {
      ++position;
    }
  }
}

void FolderState::SetEntriesLimit(uint64_t limit) {
  if (transfer_ != nullptr) {
    LogDebug(LogCategory::kCore, "FolderState[%R]: updated the limit of entries in errors %z -> %z",
             &transfer_->GetLogTag(), entriesLimit_, limit);
  }
  entriesLimit_ = limit;
  // Listed objects get the new limit here; later ones get it from AddError.
  for (const auto& error : errors_) error->SetRepeatLimit(limit);
}

void FolderState::IgnoreWarning(uint64_t id) {
  const std::shared_ptr<BaseTransferError> error = FindErrorById(id);
  if (error == nullptr || !IsWarning(*error)) return;
  // Clearing this one flag is what makes the warning ignored. The object stays listed, so later
  // reports can still be matched against it.
  error->SetFlag(BaseTransferError::kFlagNotIgnored, false);
  MergeAllIgnoredWarnings();
}

void FolderState::MergeAllIgnoredWarnings() {
  for (const int32_t warningType : kIgnoredMergeOrder) MergeIgnoredWarnings(warningType);
}

// Folds into the oldest ignored warning of the type. With ignored A, live B, ignored C and D, the
// list ends as A, B, and A has taken in C and then D.
void FolderState::MergeIgnoredWarnings(int32_t warningType) {
  std::shared_ptr<BaseTransferError> keeper;
  std::vector<std::shared_ptr<BaseTransferError>> folded;
  for (auto position = errors_.begin(); position != errors_.end();) {
    const BaseTransferError& error = **position;
    if (!IsWarning(error) || WarningTypeOf(error) != warningType || !error.IsIgnored()) {
      ++position;
    } else if (keeper == nullptr) {
      keeper = *position++;
    } else {
      // Stored before the removal, so the contents survive until they are merged below.
      folded.push_back(*position);
      position = RemoveError(position);
    }
  }
  // When no keeper was found, folded is empty as well, so the null pointer is not used.
  for (const auto& error : folded) keeper->MergeFrom(error);
}

// ---- The API's forms

void FolderState::SerializeErrors(BencodedList& list) const {
  if (transfer_ == nullptr) {
    ASSERT_FAILED();
    return;
  }
  for (const auto& error : errors_) {
    if (!IsError(*error) || error->IsIgnored()) continue;
    error->SerializeShown(*list.AppendDict(), transfer_, true, 0);
  }
}

void FolderState::SerializeWarnings(BencodedList& list, bool includeIgnored, bool withData,
                                    uint64_t maxSize) {
  if (transfer_ == nullptr) {
    ASSERT_FAILED();
    return;
  }
  for (auto position = errors_.begin(); position != errors_.end();) {
    BaseTransferError& warning = **position;
    if (!IsWarning(warning)) {
      ++position;
      continue;
    }
    // Ignored warnings are refreshed and dropped too, even if they are not to be listed; this
    // pruning is why the method is not const and may fire removal events.
    if (warning.Refresh(transfer_, false) == BaseTransferError::kRefreshDrop ||
        !warning.IsActive()) {
      position = RemoveError(position);
      continue;
    }
    if (includeIgnored || !warning.IsIgnored()) {
      warning.SerializeShown(*list.AppendDict(), transfer_, withData, maxSize);
    }
    ++position;
  }
}

void FolderState::SerializeWarning(BencodedDict& dict, uint64_t id, bool withData,
                                   uint64_t maxSize) const {
  if (transfer_ == nullptr) {
    ASSERT_FAILED();
    return;
  }
  const std::shared_ptr<BaseTransferError> error = FindErrorById(id);
  // Nothing is refreshed here, and dict stays untouched when the id is unknown or names an error.
  if (error != nullptr && IsWarning(*error))
    error->SerializeShown(dict, transfer_, withData, maxSize);
}

bool FolderState::GetInvalidatedFilesTree(BencodedDict& dict, uint64_t id, bool fullTree,
                                          const std::string& path, uint64_t start,
                                          uint64_t count) const {
  const std::shared_ptr<BaseTransferError> error = FindErrorById(id);
  // The type checks guard the static_cast below; an id of an error or of another warning gets the
  // SE_NO_WARNING answer.
  if (error != nullptr && IsWarning(*error) &&
      WarningTypeOf(*error) == TransferWarningInvalidatedFiles::kType) {
    return static_cast<const TransferWarningInvalidatedFiles&>(*error).WriteSubtree(
        dict, fullTree, path, start, count);
  }
  dict.InsertInt64("error", static_cast<int64_t>(SE_NO_WARNING));
  return false;
}
