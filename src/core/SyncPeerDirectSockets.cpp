// The version 3 direct sockets a peer holds: one per direction at most in
// use, shared by every direct download from the peer's agent, with the
// answers routed by their file path to the torrents that wait for them.

#include <utility>

#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/DirectTorrent.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"

SyncPeer::DirectSocketRecord* SyncPeer::FindDirectSocket(const void* socket) {
  for (DirectSocketRecord& record : directSockets_) {
    if (static_cast<const DataPipeMessageThread*>(record.socket.get()) == socket) return &record;
  }
  return nullptr;
}

void SyncPeer::AcceptDirectSocket(std::shared_ptr<DirectTorrent_v3Socket> socket) {
  if (socket == nullptr) return;
  LogMessage(LogCategory::kNetwork, "%sAccepted DTv3 socket=%p", LogPrefix().c_str(),
             static_cast<void*>(socket.get()));
  DirectTorrent_v3Socket* pipe = socket.get();
  directSockets_.push_back(DirectSocketRecord{std::move(socket), {}});
  if (pipe->GetListener() == nullptr) {
    pipe->SetListener(this);
    pipe->DeliverMTCallbacks(true);
  }
}

std::shared_ptr<DirectTorrent_v3Socket> SyncPeer::GetDirectSocket(DirectTorrent_v3* torrent) {
  if (directSockets_.empty()) {
    std::shared_ptr<DirectTorrent_v3Socket> socket =
        transfer_ != nullptr ? transfer_->ConnectDirectTorrentV3Socket(peerId_) : nullptr;
    if (socket == nullptr) return nullptr;
    LogDebug(LogCategory::kNetwork, "%sCreated new DTv3 socket for tf=%p ptr=%p",
             LogPrefix().c_str(), static_cast<void*>(torrent), static_cast<void*>(socket.get()));
    directSockets_.push_back(DirectSocketRecord{std::move(socket), {}});
  } else {
    LogDebug(LogCategory::kNetwork, "%sUsing DTv3 socket=%p for tf=%p", LogPrefix().c_str(),
             static_cast<void*>(directSockets_.front().socket.get()), static_cast<void*>(torrent));
  }
  DirectSocketRecord& record = directSockets_.front();
  record.waiters[torrent->GetRelativePath()].push_back(torrent);
  // Copied first: the delivery may reach the listener before it returns.
  std::shared_ptr<DirectTorrent_v3Socket> socket = record.socket;
  if (socket->GetListener() == nullptr) {
    socket->SetListener(this);
    socket->DeliverMTCallbacks(true);
  }
  return socket;
}

void SyncPeer::ReleaseDirectSocketWaiter(DirectTorrent_v3Socket* socket,
                                         DirectTorrent_v3* torrent) {
  DirectSocketRecord* record = FindDirectSocket(static_cast<DataPipeMessageThread*>(socket));
  if (record == nullptr) return;
  const auto list = record->waiters.find(torrent->GetRelativePath());
  if (list == record->waiters.end()) return;
  for (DirectTorrent_v3*& waiter : list->second) {
    if (waiter == torrent) {
      // The place stays: the answer it waited for is dropped when it comes.
      waiter = nullptr;
      return;
    }
  }
}

void SyncPeer::PipeConnectionOnState(PipeConnection<DirectTorrent_v3Packet>* connection,
                                     DataPipe::State state, const DataPipeError& error) {
  const void* key = static_cast<DataPipeMessageThread*>(connection);
  DirectSocketRecord* found = FindDirectSocket(key);
  if (found == nullptr) return;
  const std::shared_ptr<SyncPeer> self = shared_from_this();
  if (state <= DataPipe::kReady) {
    // A torrent told of the rise may stop and release its place: a copy.
    const auto waiters = found->waiters;
    for (const auto& [path, list] : waiters) {
      for (DirectTorrent_v3* torrent : list) {
        if (torrent != nullptr) torrent->OnConnectionState(key, state, error);
      }
    }
    return;
  }
  DirectSocketRecord record = std::move(*found);
  directSockets_.erase(directSockets_.begin() + (found - directSockets_.data()));
  if (record.socket->GetListener() == this) record.socket->SetListener(nullptr);
  for (const auto& [path, list] : record.waiters) {
    for (DirectTorrent_v3* torrent : list) {
      if (torrent != nullptr) torrent->OnConnectionState(key, state, error);
    }
  }
}

void SyncPeer::PipeConnectionOnPacket(PipeConnection<DirectTorrent_v3Packet>* connection,
                                      DirectTorrent_v3Packet&& packet) {
  DirectSocketRecord* record = FindDirectSocket(static_cast<DataPipeMessageThread*>(connection));
  if (record == nullptr) return;
  const std::shared_ptr<SyncPeer> self = shared_from_this();
  if (!packet.is_login) {
    OnDirectAnswer(*record, std::move(packet.bytes));
    return;
  }
  if (transfer_ == nullptr) return;
  bool ok = false;
  BencEntity login = BencodedDict::Parse(packet.bytes.data(), packet.bytes.size(), &ok);
  if (!ok || !login.IsDict()) return;
  const std::shared_ptr<DirectTorrent_v3Socket> socket = record->socket;
  transfer_->OnDirectRequest(this, login.AsDict(), socket);
}

void SyncPeer::OnDirectAnswer(DirectSocketRecord& record, ByteVector&& answer) {
  bool ok = false;
  BencEntity parsed = BencodedDict::Parse(answer.data(), answer.size(), &ok);
  if (!ok || !parsed.IsDict()) {
    LogMessage(LogCategory::kNetwork,
               "%sMalformed DTv3 response, failed to parse bencdict, ignored", LogPrefix().c_str());
    return;
  }
  const std::string path = parsed.AsDict().GetString("f");
  const auto list = record.waiters.find(path);
  if (list == record.waiters.end() || list->second.empty()) {
    LogMessage(LogCategory::kNetwork, "%sFailed to find torrent for file=%s, skipped response",
               LogPrefix().c_str(), path.c_str());
    return;
  }
  DirectTorrent_v3* torrent = list->second.front();
  list->second.pop_front();
  if (list->second.empty()) record.waiters.erase(list);
  if (torrent == nullptr) {
    LogMessage(LogCategory::kNetwork, "%sSkipped response for removed torrent for file=%s",
               LogPrefix().c_str(), path.c_str());
    return;
  }
  torrent->OnParsedMessage(std::move(parsed), std::move(answer));
}
