#include "core/BaseTransferError.h"

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencMask.h"
#include "util/BencStreamWriter.h"
#include "util/FormatArgs.h"
#include "util/Random.h"

uint64_t NewTransferErrorId() {
  constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1
  uint8_t bytes[8];
  RandomBytes(bytes, sizeof(bytes));
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = (value << 8) | byte;
  return value % kMaxSafeInteger + 1;
}

BaseTransferError::BaseTransferError(ErrorType type, int32_t scopeOrType)
    : BaseError(type), scopeOrType_(scopeOrType) {
  id = NewTransferErrorId();
  created = CachedMonotonicSeconds();
}

BaseTransferError::BaseTransferError(const BencodedDict& saved)
    : BaseError(static_cast<ErrorType>(saved.GetInt("type", 0))) {
  if (type != kError && type != kWarning) ASSERT_FAILED();
  id = static_cast<uint64_t>(saved.GetInt64("id", 0));
  if (id == 0) id = NewTransferErrorId();
  last_updated = saved.GetInt64("last_updated", 0);
  created = CachedMonotonicSeconds();
}

void BaseTransferError::WriteState(BencStreamWriter& writer) const {
  writer.AddString("id").AddUInt64(id);
  writer.AddString("type").AddInt(type);
  writer.AddString("last_updated").AddInt64(last_updated);
}

void BaseTransferError::Serialize(BencodedDict& dict, BaseTransfer* transfer, bool withData,
                                  uint64_t limit) const {
  dict.InsertInt64("id", static_cast<int64_t>(id));
  dict.InsertInt64("type", type);
  dict.InsertInt64("last_updated", last_updated);
  dict.InsertInt64("size", static_cast<int64_t>(GetCount()));
  if (!withData) return;
  BencEntity* data = dict.InsertDict("data");
  if (data != nullptr) SerializeData(*data, transfer, limit);
}

void BaseTransferError::SerializeShown(BencodedDict& dict, BaseTransfer* transfer, bool withData,
                                       uint64_t limit) const {
  Serialize(dict, transfer, withData, limit);
  MaskLoggedSecrets(dict.AsEntity());
}

std::string BaseTransferError::ShownDescription() const {
  std::string description = GetDescription();
  LogSecrets::Instance().Mask(description);
  return description;
}

int32_t BaseTransferError::MergeFrom(const std::shared_ptr<BaseTransferError>&) {
  return kNotMerged;
}

std::shared_ptr<TransferError> BaseTransferError::AsTransferError() {
  if (type != kError) return nullptr;
  return std::static_pointer_cast<TransferError>(shared_from_this());
}

std::shared_ptr<TransferWarning> BaseTransferError::AsTransferWarning() {
  if (type != kWarning) return nullptr;
  return std::static_pointer_cast<TransferWarning>(shared_from_this());
}

bool BaseTransferError::IsReportDue() const {
  return !active && created + delay <= CachedMonotonicSeconds();
}

void BaseTransferError::MarkUpdated() {
  last_updated = CachedWallClockSeconds();
}

BencEntity* BaseTransferError::StartFilesData(BencodedDict& data, BaseTransfer* transfer) {
  if (transfer == nullptr || transfer->filesController == nullptr) return nullptr;
  data.InsertUtf8String("path", GetTransferRootPath(*transfer));
  return data.InsertList("files");
}

std::string GetTransferRootPath(const BaseTransfer& transfer) {
  // A transfer job's folder is its master's folder or, on a slave, its own
  // path; both are the transfer's folder path here.
  if (transfer.GetKind() != BaseTransfer::kSyncFolder &&
      transfer.GetKind() != BaseTransfer::kTransferJob) {
    ASSERT_FAILED();
    return std::string();
  }
  return transfer.folderPath;
}

std::string FormatWarningText(std::string_view name, const ErrorInfo& error, uint64_t count,
                              const char* single, const char* plural) {
  std::string text;
  if (name.empty()) return text;
  if (count < 2) {
    FormatString(text, single, &name);
  } else {
    FormatString(text, plural, &name, count - 1);
  }
  if (error.IsError()) text += ". (" + error.Format(true) + ")";
  return text;
}
