#include "orx/actions/MCActionsHandler.h"

#include <utility>

#include "logging/Log.h"
#include "util/BencodedDict.h"

MCActionsHandler::MCActionsHandler(std::weak_ptr<ManagedClient> client)
    : client_(std::move(client)) {}

void MCActionsHandler::OnActionMessage(const BencodedDict& message) {
  const std::string action = message.GetString("action");
  LogDebug(LogCategory::kConsoleClient, "MCActionsHandler[%p]: Got unexpected action request: %S",
           static_cast<const void*>(this), action.c_str());
}

BencEntity MCActionsHandler::OnActionCancel(const BencodedDict& message) {
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertString("m", "action_cancel");
  if (const BencEntity* token = message.Find("token")) reply.AsDict().InsertCopy("token", *token);
  reply.AsDict().InsertString("error", "Not Found");
  return reply;
}
