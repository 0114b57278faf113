// Least forms of the extension handshake, metadata, file-entry, error and
// peer-exchange messages: nothing is sent and every received one is taken
// without effect, so that the dispatcher and the login steps can call them.

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/PeerConnection.h"

namespace {

void ExtensionStubsSayOnce() {
  static bool said = false;
  if (said) return;
  said = true;
  LogDebug(LogCategory::kPeerConnections,
           "peer wire extension, metadata, file entry and peer exchange messages not built");
}

}  // namespace

bool PeerConnection::OnExtension(const uint8_t*, size_t) {
  ExtensionStubsSayOnce();
  return true;
}

bool PeerConnection::OnPeersList(const uint8_t*, size_t) {
  ExtensionStubsSayOnce();
  return true;
}

bool PeerConnection::OnFileEntry(const uint8_t*, size_t) {
  ExtensionStubsSayOnce();
  return true;
}

bool PeerConnection::OnError(const uint8_t*, size_t) {
  ExtensionStubsSayOnce();
  return true;
}

void PeerConnection::SendExtensionHandshake() {
  ExtensionStubsSayOnce();
}

void PeerConnection::SendPeersList() {
  ExtensionStubsSayOnce();
}

void PeerConnection::SendFileEntry() {
  ExtensionStubsSayOnce();
}

void PeerConnection::SendError(SYNC_ERROR) {
  ExtensionStubsSayOnce();
}

void PeerConnection::RequestMetadata() {
  ExtensionStubsSayOnce();
}

void PeerConnection::CancelMetadataRequests() {
  metadataRequests_.clear();
}
