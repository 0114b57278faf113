// Version 2 of the direct torrent: one bencoded message behind its length,
// which may carry an error instead of the file.

#include <utility>

#include "core/CoreClock.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "net/DataPipeError.h"
#include "net/TunnelPacketHeader.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

DirectTorrent_v2::Socket::Socket(ConnectionPool* pool, bool incoming,
                                 DataPipeMessageThreadConfig& config, ByteVector loginBytes,
                                 uint64_t maxFrame)
    : BaseTorrentFile::Socket(pool, incoming, config, std::move(loginBytes)),
      max_frame_(maxFrame) {}

void DirectTorrent_v2::Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                                   SocketPipe::WriteContinue* next) {
  if (!TakeLogin(received)) {
    *next = SocketPipe::WriteContinue();
    return;
  }
  ReadFramedPackets(received, next);
}

bool DirectTorrent_v2::Socket::AcceptFrameLength(uint32_t length) {
  if (length <= max_frame_) return true;
  DataPipeRaiseError(
      DataPipeError::WithText(SE_NET_STREAM_ERROR, "DirectTorrent_v2", "unexpected payload size"));
  return false;
}

DirectTorrent_v2::DirectTorrent_v2(std::shared_ptr<const TransferSettings> settings)
    : DirectTorrent_v2(kKindDirectV2, std::move(settings)) {}

DirectTorrent_v2::DirectTorrent_v2(int32_t type, std::shared_ptr<const TransferSettings> settings)
    : DirectTorrent(type, std::move(settings)) {}

void DirectTorrent_v2::BuildMessage(BencEntity& dict) const {
  BencodedDict& message = dict.AsDict();
  if (error_to_send_ != SE_NO_ERROR) {
    message.InsertString("error", SyncErrorToName(error_to_send_));
    return;
  }
  if (!metadata_.empty()) message.InsertByteVector("meta", metadata_);
  if (GetState() == SEED) message.InsertByteVector("data", content_);
  AddEntry(message);
}

void DirectTorrent_v2::AddEntry(BencodedDict& message) const {
  if (target_entry_ == nullptr || controller_ == nullptr) return;
  bool wanted = entry_changed_;
  bool oldPeers = false;
  for (const auto& [key, connection] : connections_) {
    wanted = wanted || connection.wants_entry;
    oldPeers = oldPeers || (connection.peer != nullptr &&
                            connection.peer->GetPeerVersion().Packed() <= 0x02FFFFFF);
  }
  if (!wanted) return;
  // Signed as the merge signs what it sends.
  SyncFileEntry sent(*target_entry_);
  controller_->GetShare().SignForPeers(sent);
  ByteVector net;
  sent.SerializeToNet(net);
  message.InsertByteVector("e2", net);
  if (!oldPeers) return;
  BencEntity dict(BENC_DICT);
  sent.SerializeToBencode(dict, controller_->GetShare());
  message.Insert("entry", std::move(dict));
}

bool DirectTorrent_v2::PrepareOutgoingData() {
  if (!outgoing_.empty()) return true;
  if (error_to_send_ == SE_NO_ERROR && GetState() != SEED) return false;
  BencEntity dict(BENC_DICT);
  BuildMessage(dict);
  // In a shared buffer, sliced for every connection.
  PacketSpan framed =
      FrameMessageIn(dict, metadata_.size() + content_.size() + 4096, OutgoingAreas(44));
  if (framed.data == nullptr) {
    // Too long for the wire: the peer learns that this side cannot serve.
    error_to_send_ = SE_TORRENT_FILE_CANT_SEED;
    BencEntity refusal(BENC_DICT);
    BuildMessage(refusal);
    framed = FrameMessage(refusal);
  }
  outgoing_.push_back(OutgoingSpan{framed.data, framed.length, std::move(framed.owner)});
  // The framed message, kept for every connection while the torrent lives,
  // holds the content now: the file's own copy would only wait beside it.
  if (GetState() == SEED) content_ = ByteVector();
  return true;
}

void DirectTorrent_v2::OnDoneReadingFromFile() {
  // The entry learns the hash its file gave, and the peers learn the entry.
  TakeReadHash();
  SendToPeers(false);
  if (entry_changed_) UpdateSyncTreeFileEntry(nullptr, static_cast<uint32_t>(GetPieceCount()));
}

void DirectTorrent_v2::DisconnectPeers(const std::string& reason) {
  // The peers learn the error before their connections go.
  if (!connections_.empty() && error_to_send_ != SE_NO_ERROR && outgoing_.empty()) {
    SendToPeers(true);
  }
  DirectTorrent::DisconnectPeers(reason);
}

void DirectTorrent_v2::OnPacket(ByteVector&& packet) { OnData(std::move(packet)); }

void DirectTorrent_v2::OnParsedMessage(BencEntity&& dict, ByteVector&& packet) {
  if (IsSeedSide() || GetState() != DOWNLOAD) return;
  parsed_ = std::move(dict);
  parsed_set_ = true;
  OnData(std::move(packet));
}

void DirectTorrent_v2::OnData(ByteVector&& packet) {
  const std::shared_ptr<DirectTorrent> self = Self();
  message_ = std::move(packet);
  DisconnectPeers("all data received");
  AddCountedMemory(message_.size() + 4);
  StartVerification();
}

void DirectTorrent_v2::VerifyOnWorker() {
  // A second round, once the message's entry gave the content hash.
  if (message_taken_) {
    DirectTorrent::VerifyOnWorker();
    return;
  }
  message_taken_ = true;
  if (!parsed_set_) {
    bool ok = false;
    parsed_ = BencodedDict::Parse(message_.data(), message_.size(), &ok);
    parsed_set_ = true;
    if (!ok) parsed_ = BencEntity();
  }
  if (!parsed_.IsDict()) {
    LogTf("unable to parse payload");
    worker_.failed = true;
    return;
  }
  const BencodedDict& message = parsed_.AsDict();
  if (const BencEntity* error = message.Find("error"); error != nullptr) {
    const std::string name = error->GetString();
    worker_.peer_error = SyncErrorFromName(name.c_str());
    if (worker_.peer_error == SE_NO_ERROR) worker_.peer_error = SE_TORRENT_INIT_ERROR;
    LogTf("got error from peer %s", name.c_str());
    return;
  }
  const BencEntity* data = message.Find("data");
  if (data == nullptr || !data->IsString() || data->GetStringView().size() != args_.file_size) {
    worker_.wrong_size = true;
    return;
  }
  const std::string_view bytes = data->GetStringView();
  AlignForStorage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::string_view meta = message.GetStringView("meta");
  metadata_ = ByteVector(meta.data(), meta.size());
  // The entry is built on the core thread, which owns the folder's tables.
  if (const BencEntity* net = message.Find("e2");
      net != nullptr && net->IsString() && !net->GetStringView().empty()) {
    const std::string_view form = net->GetStringView();
    worker_.entry_net = ByteVector(form.data(), form.size());
  } else if (const BencEntity* dict = message.Find("entry"); dict != nullptr) {
    worker_.entry_dict = Bencoding::Serialize(*dict);
  }
  const bool hashFromEntry =
      args_.entry_hash.empty() && (!worker_.entry_net.empty() || !worker_.entry_dict.empty());
  if (hashFromEntry) {
    worker_.verified = false;
  } else {
    DirectTorrent::VerifyOnWorker();
  }
  // The parse's copy of the content is no longer needed.
  parsed_ = BencEntity();
  message_ = ByteVector();
}

// ---- Version 3

DirectTorrent_v3::DirectTorrent_v3(std::shared_ptr<const TransferSettings> settings)
    : DirectTorrent_v2(kKindDirectV3, std::move(settings)) {}

DirectTorrent_v3::~DirectTorrent_v3() {
  for (auto& [key, connection] : connections_) {
    auto* shared = dynamic_cast<DirectTorrent_v3Socket*>(connection.socket.get());
    if (connection.peer != nullptr && shared != nullptr) {
      connection.peer->ReleaseDirectSocketWaiter(shared, this);
    }
  }
}

void DirectTorrent_v3::BuildMessage(BencEntity& dict) const {
  dict.AsDict().InsertString("f", GetRelativePath());
  DirectTorrent_v2::BuildMessage(dict);
}

bool DirectTorrent_v3::ConnectPeer(const std::shared_ptr<SyncPeer>& peer) {
  if (!connections_.empty()) {
    LogTf("%s already connected", "ConnectPeer");
    return false;
  }
  std::shared_ptr<DirectTorrent_v3Socket> socket =
      peer != nullptr && !IsSeedSide() ? peer->GetDirectSocket(this) : nullptr;
  if (socket == nullptr) {
    LogTf("%s failed to connect", "ConnectPeer");
    return false;
  }
  const bool connected = socket->DeliveredState() == DataPipe::kConnected ||
                         socket->DeliveredState() == DataPipe::kReady;
  const void* key = static_cast<DataPipeMessageThread*>(socket.get());
  AddConnection(Connection{peer, std::shared_ptr<DataPipeMessageThread>(socket, socket.get())});
  source_peer_ = peer;
  SetState(DOWNLOAD);
  // Otherwise the login goes out when the peer passes the connection's rise.
  if (connected) SendLogin(*FindConnection(key));
  return true;
}

void DirectTorrent_v3::OnIncomingConnection(const std::shared_ptr<SyncPeer>& peer,
                                            std::shared_ptr<DataPipeMessageThread> socket,
                                            SYNC_ERROR error, bool wantsEntry) {
  const std::shared_ptr<DirectTorrent> self = Self();
  LogTf("got incoming connection");
  AddConnection(Connection{peer, std::move(socket), nullptr, false, wantsEntry});
  // An error of the torrent's own (its file could not be read) stays.
  if (error != SE_NO_ERROR) error_to_send_ = error;
  last_activity_ = CachedMonotonicSeconds();
  SendToPeers(error_to_send_ != SE_NO_ERROR);
}

bool DirectTorrent_v3::SendToPeers(bool failing) {
  if (!DirectTorrent::SendToPeers(failing)) return false;
  // The shared socket stays open for other files.
  DisconnectPeers("seeding complete");
  return true;
}

void DirectTorrent_v3::DisconnectPeers(const std::string& reason) {
  const std::weak_ptr<BaseTorrentFile> weak = weak_from_this();
  const std::shared_ptr<BaseTorrentFile> self = weak.lock();
  for (auto& [key, connection] : connections_) {
    auto* shared = dynamic_cast<DirectTorrent_v3Socket*>(connection.socket.get());
    if (connection.peer != nullptr && shared != nullptr) {
      connection.peer->ReleaseDirectSocketWaiter(shared, this);
    }
  }
  if (IsSeedSide() && !connections_.empty() && outgoing_.empty()) {
    // A seeding side that stops answers every waiting peer, so that none
    // waits for its time-out.
    if (error_to_send_ == SE_NO_ERROR) error_to_send_ = SE_TORRENT_INIT_ERROR;
    DirectTorrent::SendToPeers(true);
  }
  DirectTorrent::DisconnectPeers(reason);
  if (!IsDeleted()) ReleaseSeedTorrent();
}
