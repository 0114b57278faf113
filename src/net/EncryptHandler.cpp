/*
 * Chooses the encryption handler of a link and keeps the error record the handlers share. For a
 * link this agent opens, Create decides from the transport, the peer id and the key; for an
 * accepted one, GuessFromFirstBytes decides from what the other end sent. Both fix the role before
 * returning, because the pipe runs Process as soon as it installs the handler.
 */
#include "net/EncryptHandler.h"

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "net/CipherList.h"
#include "net/PSKEncryptHandler.h"
#include "net/SyncEncryptHandler.h"
#include "net/SyncPacket.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"

namespace {

// Peer ids whose first byte is above this are of agents that take TLS-PSK.
constexpr uint8_t kLastPeerIdByteOfSrp = 31;

// Without a run context the cipher list cannot be read, and the choice falls to TLS-PSK.
bool TunnelCiphersAllowSrp(const std::shared_ptr<RunContext>& runContext) {
  if (!runContext) return false;
  return CipherList(runContext->settings->GetString(TransferSettings::kTunnelCiphers)).HasSrp();
}

}  // namespace

EncryptHandler::EncryptHandler() = default;

EncryptHandler::EncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer)
    : key_(std::move(key)), peer_(peer) {}

std::unique_ptr<EncryptHandler> EncryptHandler::CreateDirect(EncryptHandlerReturnPipe*) {
  // Null makes the pipe keep the handler it already has.
  return nullptr;
}

void EncryptHandler::SetLogContext(SYNC_ERROR code) {
  StoreError(code, "EncryptHandler", "");
}

void EncryptHandler::StoreError(SYNC_ERROR code, std::string component, std::string message) {
  error_.code = code;
  error_.component = std::move(component);
  error_.message = std::move(message);
}

std::unique_ptr<EncryptHandler> EncryptHandler::Create(
    const std::shared_ptr<RunContext>& runContext, std::shared_ptr<FolderKey> key,
    const PeerID& peer, TRANSPORT transport, bool encryptData, bool server) {
  std::unique_ptr<EncryptHandler> handler;
  // The order of the tests counts: in-process wins whatever the peer id. After that, a first id
  // byte of 32 gives TLS-PSK without a look at the key, while 31 goes on to the key and the cipher
  // list.
  if (transport == TRANSPORT::INPROC) {
    handler = std::make_unique<SyncEncryptHandler>(std::move(key), peer, false);
  } else if (peer.data()[0] > kLastPeerIdByteOfSrp) {
    handler = std::make_unique<PSKEncryptHandler>(runContext, std::move(key), peer);
  } else if (key && key->AllowsLegacyPsk() && TunnelCiphersAllowSrp(runContext)) {
    handler = std::make_unique<SyncEncryptHandler>(std::move(key), peer, encryptData);
  } else {
    // An empty key ends up here too.
    handler = std::make_unique<PSKEncryptHandler>(runContext, std::move(key), peer);
  }
  // Handlers start out as servers, so a client link depends on this call.
  handler->SetServerMode(server);
  return handler;
}

std::unique_ptr<EncryptHandler> EncryptHandler::GuessFromFirstBytes(
    const std::shared_ptr<RunContext>& runContext, const uint8_t* bytes, size_t count,
    bool* decided) {
  *decided = false;
  const int32_t magic = SyncPacket::Detect(bytes, count);
  // Too few bytes to tell: decided stays false, and the pipe asks again with its longer buffer at
  // the next arrival.
  if (magic == 2) return nullptr;
  *decided = true;
  std::unique_ptr<EncryptHandler> handler;
  // A sync magic alone is not enough: with SRP missing from the cipher list the link still gets
  // TLS-PSK.
  if (magic == 1 && TunnelCiphersAllowSrp(runContext)) {
    handler = std::make_unique<SyncEncryptHandler>(runContext);
  } else {
    handler = std::make_unique<PSKEncryptHandler>(runContext);
  }
  handler->SetServerMode(true);
  return handler;
}

bool EncryptHandler::IsPlainPeerMessage(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return false;
  BencEntity value;
  if (Bencoding::ParseInPlace(reinterpret_cast<const char*>(bytes), count, value,
                              ParseBounds::kPeerPacket.treeBytes) == nullptr) {
    return false;
  }
  // "d1:m4:pinge" passes; "d1:v1:xe" has no "m" and "i5e" is no dictionary, so both fail.
  return value.IsDict() && value.FindKey("m") != nullptr;
}
