#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/SyncError.h"
#include "fs/SyncFilesController.h"
#include "orx/GetActiveFiles.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

bool MCActionsHandler::ActionGetFilesQueue(const std::string& token, const BencodedDict& message) {
  std::set<std::string> ids;
  if (const BencEntity* value = message.Find("id"); value != nullptr) {
    if (value->IsList()) {
      for (const BencEntity& item : value->GetVectorUnchecked()) {
        ids.insert(item.IsString() ? item.GetString() : std::string());
      }
    } else if (value->IsString()) {
      ids.insert(value->GetString());
    }
  }
  if (ids.empty()) {
    SendActionResult(token, "No transfers specified", kActionReply, nullptr, SE_UNKNOWN_ERROR,
                     true);
    return false;
  }
  const int64_t direction = message.GetInt64("direction", 0);
  if (direction < 1 || direction > 3) {
    SendActionResult(token, "Invalid direction", kActionReply, nullptr, SE_UNKNOWN_ERROR, true);
    return false;
  }
  int64_t maxFiles = message.GetInt64("maxFiles", 100);
  const uint64_t limit = maxFiles == 0 ? std::numeric_limits<uint64_t>::max()
                                       : static_cast<uint64_t>(maxFiles < 0 ? 0 : maxFiles);
  std::shared_ptr<ManagedClient> client = client_.lock();
  std::map<ByteVector, BaseTransfer*> transfers;
  for (const std::string& id : ids) {
    BaseTransfer* transfer = client ? client->GetTransferByJobId(id) : nullptr;
    if (transfer == nullptr || !transfer->filesController ||
        !transfer->filesController->initialized) {
      continue;
    }
    transfers.try_emplace(transfer->shareId, transfer);
  }
  if (transfers.empty()) {
    SendActionResult(token,
                     "Can not find transfers with provided ids or all of them are in invalid state",
                     kActionReply, nullptr, SE_UNKNOWN_ERROR, true);
    return false;
  }
  BencEntity result(BENC_DICT);
  WriteActiveFiles(result.AsDict(), static_cast<uint32_t>(direction), limit, true,
                   [&transfers](const ByteVector& shareId) -> BaseTransfer* {
                     auto found = transfers.find(shareId);
                     return found != transfers.end() ? found->second : nullptr;
                   });
  SendActionInfo(token, result.ToJson(), kActionReply, nullptr, true);
  return true;
}
