#include "core/ReadTransferError.h"

#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "core/TransferWarningPeerTimeDiff.h"
#include "util/BencEntity.h"

namespace {

using Factory = std::shared_ptr<BaseTransferError> (*)(const BencodedDict& saved);

bool IsCriticalFlag(const BencodedDict& saved) {
  const BencEntity* value = saved.Find("is_critical");
  return value != nullptr && value->GetBool(false);
}

std::shared_ptr<BaseTransferError> ReadError(const BencodedDict& saved) {
  if (saved.GetInt("type", 0) != BaseError::kError) return nullptr;
  if (IsCriticalFlag(saved)) return std::make_shared<TransferCriticalError>(saved);
  if (saved.Find("error_scope") != nullptr) return std::make_shared<TransferError>(saved);
  return nullptr;
}

// Every warning kind that is saved when ignored is read back, so that the
// user's choice survives a restart; the throttling warning is not, since its
// times are monotonic seconds of the previous run.
std::shared_ptr<BaseTransferError> ReadWarning(const BencodedDict& saved) {
  if (saved.GetInt("type", 0) != BaseError::kWarning) return nullptr;
  const int32_t warningType = saved.GetInt("warning_type", 0);
  switch (warningType) {
    case TransferWarningConflict::kType:
      return std::make_shared<TransferWarningConflict>(saved);
    case TransferWarningPeerTimeDiff::kType:
      return std::make_shared<TransferWarningPeerTimeDiff>(saved);
    case TransferWarningInvalidatedFiles::kType:
      return std::make_shared<TransferWarningInvalidatedFiles>(saved);
    default:
      break;
  }
  const FileWarningKind* kind = FindFileWarningKind(warningType);
  if (kind == nullptr || !kind->savedWhenIgnored) return nullptr;
  return std::make_shared<TransferWarningFiles>(saved);
}

}  // namespace

std::shared_ptr<BaseTransferError> ReadTransferError(const BencodedDict& saved) {
  static const Factory kFactories[] = {ReadError, ReadWarning};
  for (Factory factory : kFactories) {
    std::shared_ptr<BaseTransferError> made = factory(saved);
    if (made == nullptr) continue;
    return made->IsActive() ? made : nullptr;
  }
  return nullptr;
}
