// addFiles: adds the console's files to a running transfer job found by its
// job run id, and commits them on request. Answers at once.

#include <cstdint>
#include <string>

#include "core/ErrorInfo.h"
#include "core/SyncManager.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"

bool MCActionsHandler::ActionAddFiles(const std::string& token, const BencodedDict& message) {
  SyncManager* manager = SyncManager::Instance();
  BaseTransfer* transfer =
      manager != nullptr
          ? manager->FindTransferByJobRunId(static_cast<uint64_t>(message.GetInt64("jrid", 0)))
          : nullptr;
  if (transfer == nullptr) {
    SendRefusal(token, "Can't find a transfer with provided job run id");
    return false;
  }
  const char* const wrongType = "Can't add files to this transfer type";
  if (!transfer->IsTransferJob()) {
    SendRefusal(token, wrongType);
    return false;
  }
  const BencEntity* files = message.Find("files");
  if (files == nullptr || !files->IsDict()) {
    SendRefusal(token, "Files list is empty");
    return false;
  }
  auto* job = dynamic_cast<TransferJob*>(transfer);
  if (job == nullptr) {
    SendRefusal(token, wrongType);
    return false;
  }
  ErrorInfo error;
  if (!job->AddFiles(files->AsDict(), error)) {
    SendRefusal(token, error.ToString());
    return false;
  }
  if (message.GetBool("commit", false)) job->Commit();
  SendActionInfo(token, "Ok", kActionReply, nullptr, true);
  return true;
}
