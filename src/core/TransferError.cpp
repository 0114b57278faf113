#include "core/TransferError.h"

#include <utility>
#include <vector>

#include "core/FileEntryError.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/FormatArgs.h"

namespace {

bool IsValidScope(int32_t scope) {
  return scope >= 1 && scope <= 14;
}

}  // namespace

// The text reaches the folder's status, the console and the saved state: a
// service's or a peer's words quoting a registered secret are masked as the
// log masks them, whatever path made the error.
TransferError::TransferError(int32_t scope, SYNC_ERROR code, std::string text)
    : BaseTransferError(kError, scope), code_(code), text_(std::move(text)) {
  LogSecrets::Instance().Mask(text_);
}

TransferError::TransferError(const BencodedDict& saved) : BaseTransferError(saved) {
  scopeOrType_ = saved.GetInt("error_scope", 0);
  if (!IsValidScope(scopeOrType_)) ASSERT_FAILED();
  code_ = SyncErrorFromName(saved.GetCString("error"));
  text_ = saved.GetString("description");
  LogSecrets::Instance().Mask(text_);
}

bool TransferError::IsActive() const {
  return BaseError::IsActive() && IsValidScope(scopeOrType_) && code_ != SE_NO_ERROR;
}

int32_t TransferError::Refresh(BaseTransfer*, bool) {
  return kRefreshUnchanged;
}

void TransferError::WriteState(BencStreamWriter& writer) const {
  BaseTransferError::WriteState(writer);
  writer.AddString("error_scope").AddInt(scopeOrType_);
  writer.AddString("error").AddString(SyncErrorToName(code_));
  writer.AddString("description").AddBytes(text_.data(), static_cast<int32_t>(text_.size()));
}

void TransferError::SerializeData(BencodedDict& data, BaseTransfer*, uint64_t) const {
  data.InsertInt("error_scope", scopeOrType_);
  data.InsertInt64("error", code_);
  data.InsertUtf8String("description", GetDescription());
}

bool TransferError::HasSameValues(const TransferError& other) const {
  return scopeOrType_ == other.scopeOrType_ && code_ == other.code_ && text_ == other.text_;
}

bool TransferError::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  if (other == nullptr || other->type != kError) return false;
  if (other.get() == this) return true;
  return HasSameValues(static_cast<const TransferError&>(*other));
}

int32_t TransferError::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  if (other == nullptr || other->type != kError) return kNotMerged;
  if (other.get() == this) return kNothingToTake;
  const auto& error = static_cast<const TransferError&>(*other);
  if (error.scopeOrType_ != scopeOrType_) return kNotMerged;
  code_ = error.code_;
  text_ = error.text_;
  last_updated = error.last_updated;
  return kMerged;
}

std::string TransferError::GetDescription() const {
  return text_.empty() ? SyncErrorToMessage(code_) : text_;
}

std::string TransferError::GetMessage() const {
  if (text_.empty()) return SyncErrorToMessage(code_);
  return SyncErrorToMessage(code_) + " (" + text_ + ")";
}

std::string TransferError::ToDebugString() const {
  std::string text;
  const std::string description = GetDescription();
  FormatString(text, "error=%s, scope=%d, active=%d, description=\"%s\"", SyncErrorToName(code_),
               scopeOrType_, active ? 1 : 0, description.c_str());
  return text;
}

bool TransferCriticalError::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  if (!TransferError::IsSame(other)) return false;
  return other.get() == this || other->IsCritical();
}

void TransferCriticalError::WriteState(BencStreamWriter& writer) const {
  TransferError::WriteState(writer);
  writer.AddString("is_critical").AddInt(IsCritical() ? 1 : 0);
}

TransferErrorStuckJobs::TransferErrorStuckJobs(std::shared_ptr<JobActivityMonitor> monitor)
    : TransferError(kScope, SE_STUCK_JOBS_ACTIVITY_ERROR, std::string()),
      monitor_(std::move(monitor)) {
  if (monitor_ == nullptr) ASSERT_FAILED();
}

bool TransferErrorStuckJobs::HasStuckJobs() const {
  return monitor_ != nullptr && !monitor_->GetStuckJobs().empty();
}

bool TransferErrorStuckJobs::IsActive() const {
  return TransferError::IsActive() && HasStuckJobs();
}

int32_t TransferErrorStuckJobs::Refresh(BaseTransfer*, bool) {
  if (!HasStuckJobs()) return kRefreshDrop;
  return monitor_->TakeStuckJobsChanged() ? kRefreshChanged : kRefreshUnchanged;
}

bool TransferErrorStuckJobs::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  if (!TransferError::IsSame(other)) return false;
  if (other.get() == this) return true;
  const auto* stuck = dynamic_cast<const TransferErrorStuckJobs*>(other.get());
  return stuck != nullptr && stuck->monitor_ == monitor_;
}

int32_t TransferErrorStuckJobs::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  return IsSame(other) ? kNothingToTake : kNotMerged;
}

std::string TransferErrorStuckJobs::GetDescription() const {
  std::string detail;
  if (monitor_ != nullptr) {
    for (const std::string& job : monitor_->GetStuckJobs()) detail += "\n" + job;
  }
  return SyncErrorToMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, detail);
}

TransferErrorFileEntry::TransferErrorFileEntry(std::shared_ptr<BaseFileEntryError> item)
    : TransferError(kScope, item != nullptr ? item->GetErrorCode() : SE_FILE_ENTRY, std::string()),
      item_(std::move(item)) {
  if (item_ == nullptr) {
    ASSERT_FAILED();
    return;
  }
  if (item_->IsSilent()) flags_ = 0;
}

int32_t TransferErrorFileEntry::Refresh(BaseTransfer*, bool) {
  const uint64_t before = item_->GetCount();
  if (!item_->Refresh()) return kRefreshDrop;
  return item_->GetCount() != before ? kRefreshChanged : kRefreshUnchanged;
}

uint64_t TransferErrorFileEntry::GetCount() const {
  return item_->GetCount();
}

bool TransferErrorFileEntry::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  if (!TransferError::IsSame(other)) return false;
  if (other.get() == this) return true;
  const auto* entry = dynamic_cast<const TransferErrorFileEntry*>(other.get());
  return entry != nullptr && item_->IsSame(entry->item_.get());
}

int32_t TransferErrorFileEntry::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  if (other == nullptr || other->type != kError) return kNotMerged;
  if (other.get() == this) return kNothingToTake;
  const auto* entry = dynamic_cast<const TransferErrorFileEntry*>(other.get());
  if (entry == nullptr || !HasSameValues(*entry)) return kNotMerged;
  if (item_->Includes(entry->item_.get())) return kNothingToTake;
  return item_->Merge(entry->item_.get()) ? kMerged : kNotMerged;
}

std::string TransferErrorFileEntry::GetDescription() const {
  return item_->GetMessage();
}

void TransferErrorFileEntry::SetRepeatLimit(uint64_t limit) {
  TransferError::SetRepeatLimit(limit);
  item_->SetLimit(limit);
}

TransferErrorLostFSNotifications::TransferErrorLostFSNotifications(const std::string& path)
    : TransferError(kScope, SE_FS_NOTIFICATIONS_LOST, std::string()) {
  paths_.insert(path);
  UpdateText();
}

void TransferErrorLostFSNotifications::UpdateText() {
  if (paths_.size() > kMaxPaths) ASSERT_FAILED();
  std::string joined;
  size_t written = 0;
  for (const std::string& path : paths_) {
    if (written == 3) break;
    if (written != 0) joined += ", ";
    joined += "'" + path + "'";
    ++written;
  }
  text_ = "Filesystem notifications lost for " + joined +
          (paths_.size() == kMaxPaths ? " and others" : "");
}

bool TransferErrorLostFSNotifications::IsSame(
    const std::shared_ptr<BaseTransferError>& other) const {
  if (other == nullptr || other->type != kError) return false;
  if (other.get() == this) return true;
  const auto& error = static_cast<const TransferError&>(*other);
  return error.GetScope() == scopeOrType_ && error.GetCode() == code_ &&
         error.GetDescription() == text_ && error.last_updated == last_updated;
}

int32_t TransferErrorLostFSNotifications::MergeFrom(
    const std::shared_ptr<BaseTransferError>& other) {
  if (other == nullptr || other->type != kError) return kNotMerged;
  const auto& error = static_cast<const TransferError&>(*other);
  if (error.GetScope() != scopeOrType_ || error.GetCode() != code_) return kNotMerged;
  if (error.last_updated > last_updated) last_updated = error.last_updated;
  const auto* lost = dynamic_cast<const TransferErrorLostFSNotifications*>(other.get());
  if (paths_.size() < kMaxPaths && lost != nullptr && !lost->paths_.empty() &&
      paths_.insert(*lost->paths_.begin()).second) {
    UpdateText();
  }
  return kMerged;
}

TransferErrorCleanupFailed::TransferErrorCleanupFailed(std::string text)
    : TransferError(kScopeScripts, SE_CLEANUP_FAILED, std::move(text)) {}
