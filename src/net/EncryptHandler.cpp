#include "net/EncryptHandler.h"

#include "core/FolderKey.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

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

bool EncryptHandler::IsPlainPeerMessage(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return false;
  BencEntity value;
  if (Bencoding::ParseInPlace(reinterpret_cast<const char*>(bytes), count, value) == nullptr) {
    return false;
  }
  return value.IsDict() && value.FindKey("m") != nullptr;
}
