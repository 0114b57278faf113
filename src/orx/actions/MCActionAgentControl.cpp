// The actions that control the agent as a whole or one transfer job: restart,
// set_device_name, recheckLockedFiles and filePolicyAction. All answer at
// once on the core thread.

#include <memory>
#include <string>

#include "core/SyncConfig.h"
#include "core/SyncManager.h"
#include "fs/SyncFilesController.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

constexpr char kNotSupported[] = "Not supported";
// A device name is shown by the console and carried in peers' messages; it
// must stay one printable line of a bounded size.
constexpr size_t kMaxDeviceNameBytes = 255;

bool IsValidDeviceName(const std::string& name) {
  if (name.size() > kMaxDeviceNameBytes) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool MCActionsHandler::ActionRestart(const std::string& token, const BencodedDict&) {
  // The restart itself runs through the main loop once the process exits in
  // order; a second request meanwhile is refused by Restart.
  if (SyncPlatformAPI::Restart() != 0) {
    SendRefusal(token, kNotSupported);
    return false;
  }
  SendActionInfo(token, "Ok", kActionReply, nullptr, true);
  return true;
}

bool MCActionsHandler::ActionSetDeviceName(const std::string& token, const BencodedDict& message) {
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr && manager->GetConfig() &&
      !manager->GetConfig()->GetDeviceName().empty()) {
    SendRefusal(token, "Device name is specified in agent config");
    return false;
  }
  const std::string name = message.GetString("name");
  if (name.empty()) {
    SendRefusal(token, "Device name cannot be empty");
    return false;
  }
  if (!IsValidDeviceName(name)) {
    SendRefusal(token, "Invalid device name");
    return false;
  }
  if (manager != nullptr) manager->SetDeviceName(name);
  SendActionInfo(token, std::string(), kActionReply, nullptr, true);
  return true;
}

bool MCActionsHandler::ActionRecheckLockedFiles(const std::string& token,
                                                const BencodedDict& message) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  BaseTransfer* transfer = client ? client->GetTransferByJobId(message.GetString("id")) : nullptr;
  if (transfer == nullptr) {
    SendRefusal(token, "Can't find a transfer with provided job id");
    return false;
  }
  if (!transfer->filesController || !transfer->filesController->initialized) {
    SendRefusal(token, "Transfer is in invalid state");
    return false;
  }
  transfer->RecheckLockedFiles();
  SendActionInfo(token, "Recheck has been scheduled", kActionReply, nullptr, true);
  return true;
}

bool MCActionsHandler::ActionFilePolicyAction(const std::string& token, const BencodedDict&) {
  SendRefusal(token, kNotSupported);
  return false;
}
