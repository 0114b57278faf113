#include "fs/FSMetaImplBase.h"

#include "fs/ShareContext.h"
#include "fs/storage/FSAclStorage.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"

namespace {

uint32_t FileTypeBits(uint32_t entryType) {
  switch (entryType) {
    case 1:
    case 4:
      return 0x8000;
    case 2:
      return 0x4000;
    case 3:
      return 0xA000;
    default:
      // Entry types arrive from peers: a wrong one must not stop the agent.
      ASSERT_FAILED();
      return 0;
  }
}

}  // namespace

uint32_t FSMetaImplBase::MakeMode(const ShareContext& share, uint32_t entryType, bool ownerExecute,
                                  const std::vector<uint32_t>& aclIds) {
  const uint32_t typeBits = FileTypeBits(entryType);
  if (share.acls != nullptr) {
    for (uint32_t id : aclIds) {
      const BencEntity dict = share.acls->GetAclDict(id);
      if (dict.AsDict().GetInt("type", -1) != 0) continue;
      // A peer's "perm" holds permission bits only; anything above them would
      // change the file type the mode says.
      return typeBits | (static_cast<uint32_t>(dict.AsDict().GetInt64("perm", 0)) & 07777);
    }
  }
  return typeBits | (entryType == 2 || ownerExecute ? 0755 : 0644);
}
