#include "net/EncryptHandler.h"

#include "core/FolderKey.h"

EncryptHandler::EncryptHandler() = default;

EncryptHandler::EncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer)
    : key_(std::move(key)), peer_(peer) {}

std::unique_ptr<EncryptHandler> EncryptHandler::CreateDirect(EncryptHandlerReturnPipe*) {
  return nullptr;
}

void EncryptHandler::SetLogContext(SYNC_ERROR code) {
  // Field by field: assigning a record keeps the receiver's component.
  error_.code = code;
  error_.component = "EncryptHandler";
  error_.message.clear();
}
