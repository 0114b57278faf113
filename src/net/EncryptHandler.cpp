#include "net/EncryptHandler.h"

std::unique_ptr<EncryptHandler> EncryptHandler::CreateDirectHandler(EncryptHandlerReturnPipe*) {
  return nullptr;
}

void EncryptHandler::SetError(SYNC_ERROR code) {
  // Field by field: assigning a record keeps the receiver's component.
  error_.code = code;
  error_.component = "EncryptHandler";
  error_.message.clear();
}
