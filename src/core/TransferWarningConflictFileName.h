#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/TransferWarning.h"

// Files whose names collide on this file system: each stored path with the
// real name it should have had. Never saved. Core thread only.
class TransferWarningConflictFileName : public TransferWarning {
 public:
  static constexpr int32_t kType = 14;
  static constexpr const char* kSingleText = "There is unresolved file name conflict on file '%w'";

  TransferWarningConflictFileName();

  bool IsActive() const override { return TransferWarning::IsActive() && !pairs_.empty(); }
  // Dropped without the folder's files controller or without pairs.
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return pairs_.size(); }
  void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const override;
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  bool IsPersistent() const override { return false; }
  std::string GetDescription() const override;
  SYNC_ERROR GetErrorCode() const override { return SE_FS_CONFLICT_FILENAME; }

  // Stores the pair, or replaces the real name of a stored path; false when
  // a new path finds the repeat limit reached.
  bool AddConflict(const std::string& path, const std::string& realName);

 private:
  std::map<std::string, std::string> pairs_;  // path text to real name
};
