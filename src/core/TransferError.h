#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/BaseTransferError.h"
#include "core/SyncError.h"

class BaseFileEntryError;
class JobActivityMonitor;

// A folder-wide error of one scope (1 to 14) with its code and text. A folder
// holds at most one plain error per scope: a newer error of the scope merges
// into the stored one. Core thread only, like the whole family.
class TransferError : public BaseTransferError {
 public:
  // The scope whose errors are saved with the folder state.
  static constexpr int32_t kScopeScripts = 7;
  // The scope of the errors that are not critical.
  static constexpr int32_t kScopeNotCritical = 14;

  TransferError(int32_t scope, SYNC_ERROR code, std::string text);
  // "error_scope", "error" (the code's name) and "description" of a saved
  // error.
  explicit TransferError(const BencodedDict& saved);

  bool IsActive() const override;
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return 1; }
  void WriteState(BencStreamWriter& writer) const override;
  void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  bool IsPersistent() const override { return scopeOrType_ == kScopeScripts; }
  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  std::string ToDebugString() const override;
  // The text, or without one the code's message.
  std::string GetDescription() const override;
  // The code's message, followed by " (<text>)" when there is a text.
  virtual std::string GetMessage() const;

  int32_t GetScope() const { return scopeOrType_; }
  SYNC_ERROR GetCode() const { return code_; }
  const std::string& GetText() const { return text_; }

 protected:
  // Scope, code and text equal those of other, an error.
  bool HasSameValues(const TransferError& other) const;

  SYNC_ERROR code_ = SE_NO_ERROR;
  std::string text_;
};

// An error reported through a folder's reporter; critical unless its scope
// is 14.
class TransferCriticalError : public TransferError {
 public:
  using TransferError::TransferError;

  bool IsCritical() const override { return scopeOrType_ != kScopeNotCritical; }
  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  void WriteState(BencStreamWriter& writer) const override;
};

// Jobs of the folder that have made no progress for too long; shown while
// the folder's monitor has stuck jobs.
class TransferErrorStuckJobs : public TransferError {
 public:
  static constexpr int32_t kScope = 9;

  explicit TransferErrorStuckJobs(std::shared_ptr<JobActivityMonitor> monitor);

  bool IsActive() const override;
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  std::string GetDescription() const override;

 private:
  bool HasStuckJobs() const;

  std::shared_ptr<JobActivityMonitor> monitor_;
};

// Downloads of the folder's files failed: shows one per-file download error
// object (its kind, its files), whose code, text and count it takes.
// Ignored from the start when the object's failures are not shown to the
// user.
class TransferErrorFileEntry : public TransferError {
 public:
  static constexpr int32_t kScope = 8;

  explicit TransferErrorFileEntry(std::shared_ptr<BaseFileEntryError> item);

  // Never without its item.
  bool IsActive() const override { return item_ != nullptr && TransferError::IsActive(); }
  // 0 once the item lists no file, 2 when its pruning changed it.
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override;
  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  std::string GetDescription() const override;
  std::string GetMessage() const override { return GetDescription(); }
  void SetRepeatLimit(uint64_t limit) override;

  const std::shared_ptr<BaseFileEntryError>& GetItem() const { return item_; }

 private:
  std::shared_ptr<BaseFileEntryError> item_;
};

// File-system change notifications were lost for up to four paths.
class TransferErrorLostFSNotifications : public TransferError {
 public:
  static constexpr int32_t kScope = 12;
  static constexpr size_t kMaxPaths = 4;

  explicit TransferErrorLostFSNotifications(const std::string& path);

  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  // The text names the first three paths, then " and others" with four.
  void UpdateText();

 private:
  std::set<std::string> paths_;
};

// A transfer job's clean-up failed; saved with the folder state.
class TransferErrorCleanupFailed : public TransferError {
 public:
  explicit TransferErrorCleanupFailed(std::string text);

  // Shown whatever the fields hold.
  bool IsActive() const override { return true; }
};
