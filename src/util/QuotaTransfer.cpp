#include "util/QuotaTransfer.h"

namespace Quota {

Transfer::Transfer(const Links& links) : links_(links) {
  if (links_.upload != nullptr) links_.upload->AddOwner(this);
  if (links_.download != nullptr) links_.download->AddOwner(this);
}

Transfer::~Transfer() {
  if (links_.upload != nullptr) links_.upload->ReleaseOwner(this);
  if (links_.download != nullptr) links_.download->ReleaseOwner(this);
}

TransferBytes GetTransferBytes(const Links& links, const Transfer* owner) {
  TransferBytes bytes;
  if (links.download != nullptr) bytes.download = links.download->GetOwnerBytes(owner);
  if (links.upload != nullptr) bytes.upload = links.upload->GetOwnerBytes(owner);
  return bytes;
}

}  // namespace Quota
