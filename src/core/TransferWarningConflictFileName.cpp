/*
 * Collects path and real name pairs through AddConflict, which both direct reports and MergeFrom
 * use, so the repeat limit holds for either route. The map keeps one pair per path in path order,
 * and that order decides which pairs SerializeData lists under a limit and which file
 * GetDescription names. Refresh drops the warning once there is nothing to show.
 */
#include "core/TransferWarningConflictFileName.h"

#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

TransferWarningConflictFileName::TransferWarningConflictFileName() : TransferWarning(kType) {}

int32_t TransferWarningConflictFileName::Refresh(BaseTransfer* transfer, bool) {
  if (transfer == nullptr || transfer->filesController == nullptr) return kRefreshDrop;
  return pairs_.empty() ? kRefreshDrop : kRefreshUnchanged;
}

void TransferWarningConflictFileName::SerializeData(BencodedDict& data, BaseTransfer* transfer,
                                                    uint64_t limit) const {
  BencEntity* list = StartFilesData(data, transfer);
  if (list == nullptr) return;
  for (const auto& [path, realName] : pairs_) {
    // A limit of 0 means no limit. With limit 2 and three pairs, the third finds two entries in
    // the list and the loop ends.
    if (limit != 0 && list->AsList().GetCount() >= limit) break;
    BencodedDict* file = list->AsList().AppendDict();
    file->InsertUtf8String("path", path);
    file->InsertUtf8String("real_name", realName);
  }
}

int32_t TransferWarningConflictFileName::MergeFrom(
    const std::shared_ptr<BaseTransferError>& other) {
  const auto* conflicts = dynamic_cast<const TransferWarningConflictFileName*>(other.get());
  if (!IsSameType(other) || conflicts == nullptr) return kNotMerged;
  for (const auto& [path, realName] : conflicts->pairs_) {
    // The first new path over the limit ends the merge, and the pairs taken before it stay.
    if (!AddConflict(path, realName)) break;
  }
  return kMerged;
}

std::string TransferWarningConflictFileName::GetDescription() const {
  if (pairs_.empty()) return std::string();
  return FormatWarningText(pairs_.begin()->second, ErrorInfo(), GetCount(), kSingleText,
                           "There is unresolved file name conflict on file '%w' and %z more");
}

bool TransferWarningConflictFileName::AddConflict(const std::string& path,
                                                  const std::string& realName) {
  auto found = pairs_.find(path);
  if (found != pairs_.end()) {
    found->second = realName;
    return true;
  }
  // Checked after the lookup, so a full map still accepts a new real name for a path it holds.
  if (IsOverRepeatLimit(pairs_.size())) return false;
  pairs_.emplace(path, realName);
  return true;
}
