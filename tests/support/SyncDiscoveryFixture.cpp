#include "support/SyncDiscoveryFixture.h"

#include <cstdio>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "logging/DebugOptions.h"
#include "logging/LogCategory.h"
#include "net/DataPipeInfo.h"
#include "net/DiscoveryClock.h"
#include "net/LANDiscovery.h"
#include "net/LanPingQueue.h"
#include "net/TunnelCheckConnection.h"
#include "net/util/NetworkInterfaces.h"
#include "support/PythonBencode.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"

void RecordingDiscoveryOwner::OnPeerFound(const PeerID& id,
                                          const std::optional<Scaleout::RemoteClusterID>&,
                                          const SockAddr& address, TRANSPORT transport, PeerVersion,
                                          const ByteVector&, TunnelConnection*, SyncPeerType type,
                                          bool) {
  events.push_back("found " + Short(id) + " " + address.ToString() + "/" +
                   TransportToString(transport) + " type " +
                   std::to_string(static_cast<int>(type)));
}

void RecordingDiscoveryOwner::OnPeerLost(const PeerID& id) {
  events.push_back("lost " + Short(id));
}

void RecordingDiscoveryOwner::OnConnectionError(const PeerID& id, const SockAddr& address,
                                                TRANSPORT transport, SYNC_ERROR code,
                                                const std::string&) {
  events.push_back("error " + Short(id) + " " + address.ToString() + "/" +
                   TransportToString(transport) + " " + SyncErrorToName(code));
}

void RecordingDiscoveryOwner::OnBestTunnelError(const PeerID& id, const SockAddr&, TRANSPORT,
                                                SYNC_ERROR code, const std::string&) {
  events.push_back("best error " + Short(id) + " " + SyncErrorToName(code));
}

bool RecordingDiscoveryOwner::OnTunnelSocketAcceptedNT(const PeerID&, PeerVersion, TunnelledSocket*,
                                                       TunnelCommand) {
  return false;
}

void RecordingDiscoveryOwner::OnTunnelReady(TunnelConnection*) {
  events.push_back("ready");
}

std::string RecordingDiscoveryOwner::Short(const PeerID& id) {
  char text[8];
  snprintf(text, sizeof text, "%04X", DiscoveryPeer::ShortId(id));
  return text;
}

void RecordingStateListener::ClearTrackerErrors() {
  events.push_back("clear");
  if (hook) hook();
}

void RecordingStateListener::OnTrackerStatus(const TrackerAddress&, const TrackerErrors&) {
  events.push_back("status");
  if (hook) hook();
}

void RecordingStateListener::OnTrackerPeers(const TrackerAddress&, uint64_t count) {
  events.push_back("peers " + std::to_string(count));
  if (hook) hook();
}

SyncDiscoveryFixture::SyncDiscoveryFixture()
    : savedAllowLan_(CoreSettings().net_allow_lan_connections.load()),
      savedPeersLimit_(CoreSettings().transfer_peers_limit.load()),
      log_(LogCategory::kPeerDiscovery),
      secret_(SyncSecret::GenerateNew()) {
  DebugOptions::Create();
  CoreSettings().net_allow_lan_connections.store(true);
  CoreSettings().transfer_peers_limit.store(50);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, false);
  folder_ = std::make_shared<TransferSettings>(run_->settings.Get());
  run_->settings = folder_;
  key_ = SameShareKey(own_);
  DiscoveryClock::Set(clock_.Now());
  TunnelCheckConnection::SetConfigForTests(&network_.Config());
  LANDiscovery::Get().SetRecording(true);
}

SyncDiscoveryFixture::~SyncDiscoveryFixture() {
  TunnelCheckConnection::CloseAll();
  Settle();
  // Links that sent a last dictionary close on the pool's next second.
  network_.SetSecond(network_.Second() + 1);
  Settle();
  LanPingQueue::Instance().Flush(false);
  LANDiscovery::Get().SetRecording(false);
  TunnelCheckConnection::SetConfigForTests(nullptr);
  CoreSettings().net_allow_lan_connections.store(savedAllowLan_);
  CoreSettings().transfer_peers_limit.store(savedPeersLimit_);
}

std::shared_ptr<SyncDiscovery> SyncDiscoveryFixture::Start(
    const std::optional<SyncDiscovery::ClusterConfig>& cluster, bool listenInproc) {
  return SyncDiscovery::Create(run_, key_, &owner_, Settings(), listenInproc, cluster);
}

DiscoverySettings* SyncDiscoveryFixture::Settings() {
  if (settings_ == nullptr) settings_ = std::make_unique<DiscoverySettings>(folder_, policy_, 3);
  return settings_.get();
}

PeersPolicy& SyncDiscoveryFixture::Policy() {
  if (policy_ == nullptr) {
    policy_ = std::make_shared<PeersPolicy>(nullptr);
    settings_.reset();
  }
  return *policy_;
}

void SyncDiscoveryFixture::SetValue(uint64_t key, const BencEntity& value) {
  TransferSettings::BaseVal* slot = folder_->ReserveSlot(key);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->Set(&value, nullptr));
}

void SyncDiscoveryFixture::SetInt(uint64_t key, int value) {
  BencEntity entity;
  entity.SetInt(value);
  SetValue(key, entity);
}

void SyncDiscoveryFixture::SetBool(uint64_t key, bool value) {
  BencEntity entity;
  entity.SetBool(value);
  SetValue(key, entity);
}

void SyncDiscoveryFixture::SetText(uint64_t key, const char* text) {
  BencEntity entity;
  entity.SetString(text);
  SetValue(key, entity);
}

TunnelCheckConnection* SyncDiscoveryFixture::Incoming(const SockAddr& remote, TRANSPORT transport) {
  std::shared_ptr<TunnelCheckConnection> check(
      new TunnelCheckConnection(&network_.Pool(), network_.Config(), nullptr, PeerID(), PeerID(),
                                30),
      &DataPipe::Delete);
  TunnelCheckConnection* raw = check.get();
  TunnelCheckConnection::Register(std::move(check));
  wire_ = new WireEnd(&network_.Pool(), true, transport);
  wire_->GetInfo()->SetAddresses(local_, remote);
  wire_->GetInfo()->SetShareId(key_->GetShareId());
  raw->BindWithNext(wire_);
  raw->StackInitialized();
  network_.Settle();
  wire_->Connect();
  network_.Settle();
  return raw;
}

void SyncDiscoveryFixture::Feed(const BencEntity& dictionary) {
  FeedUnsettled(dictionary);
  network_.Settle();
}

void SyncDiscoveryFixture::FeedUnsettled(const BencEntity& dictionary) {
  const ByteVector body = Bencoding::Serialize(dictionary);
  std::vector<uint8_t> frame(4 + body.size());
  StoreBigEndian32(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  wire_->Feed(frame);
}

std::vector<std::string> SyncDiscoveryFixture::SentFrames() {
  std::vector<std::string> frames;
  const std::vector<uint8_t> sent = wire_->TakeSent();
  size_t at = 0;
  while (at + 4 <= sent.size()) {
    const uint32_t length = static_cast<uint32_t>(sent[at]) << 24 | sent[at + 1] << 16 |
                            sent[at + 2] << 8 | sent[at + 3];
    if (at + 4 + length > sent.size()) break;
    frames.push_back(PythonDecodeBencode(sent.data() + at + 4, length));
    at += 4 + length;
  }
  return frames;
}

BencEntity SyncDiscoveryFixture::Connect(const PeerID& id, const char* version,
                                         const SockAddr& called) {
  BencEntity connect(BENC_DICT);
  connect.AsDict().InsertString("m", "tunnel_connect");
  if (version != nullptr) connect.AsDict().InsertString("v", version);
  connect.AsDict().InsertBytes("p", id.data(), PeerID::kSize);
  connect.AsDict().InsertInt("encryption_required", 1);
  ByteVector compact;
  called.AppendCompact(&compact, true);
  connect.AsDict().InsertByteVector("a", compact);
  return connect;
}

void SyncDiscoveryFixture::Settle() {
  for (int pass = 0; pass < 4; ++pass) {
    SyncMessageThread::Instance().ProcessRemovals();
    network_.Settle();
  }
}

std::shared_ptr<FolderKey> SyncDiscoveryFixture::SameShareKey(const PeerID& id) const {
  std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret_, 2);
  key->SetPeerID(id);
  return key;
}

SockAddr SyncDiscoveryFixture::Address(const char* text) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return address;
}

PeerID SyncDiscoveryFixture::Peer(uint8_t last) {
  uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x5D};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}
