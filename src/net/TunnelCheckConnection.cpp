#include "net/TunnelCheckConnection.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "core/UnexpectedErrors.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/ConnectionFactory.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerPipe.h"
#include "net/NetQuota.h"
#include "net/TcpSocketPipe.h"
#include "net/util/ConfigAddress.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BigEndian.h"

namespace {

// Room the layers below may fill in front of a sent dictionary's length.
constexpr size_t kSendHeadroom = 40;
constexpr size_t kLengthSize = 4;
// What a check keeps behind its handshake until a tunnel takes it over: the
// remote's first tunnel packets, sent before this side's tunnel exists. A
// peer that sends more than that before the tunnel is built breaks the
// stream instead of filling the agent's memory.
constexpr size_t kMaxExtraData = 16u << 20;

TunnelCheckConnection::IncomingHandler& CheckIncomingHandler() {
  static TunnelCheckConnection::IncomingHandler handler;
  return handler;
}

// Guards the handler: network threads call a copy while a test replaces it.
std::mutex& CheckIncomingHandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

TunnelCheckConnection::DiscoveryFinder& CheckDiscoveryFinder() {
  static TunnelCheckConnection::DiscoveryFinder finder;
  return finder;
}

DataPipeMessageThreadConfig*& CheckConfigOverride() {
  static DataPipeMessageThreadConfig* config = nullptr;
  return config;
}

DataPipeMessageThreadConfig& CheckConfig() {
  DataPipeMessageThreadConfig* config = CheckConfigOverride();
  return config != nullptr ? *config : DataPipeMessageThreadConfig::Default();
}

TunnelCheckConnection::Registry& CheckRegistry() {
  static TunnelCheckConnection::Registry registry;
  return registry;
}

unsigned CheckShortIdOf(const PeerID& peer) {
  return LoadBigEndian16(peer.data() + PeerID::kSize - 2);
}

int64_t CheckTimeoutOf(const std::shared_ptr<RunContext>& runContext) {
  return runContext->settings->GetInt(TransferSettings::kNetDefaultTimeout);
}

std::shared_ptr<TunnelCheckConnection> CheckShared(TunnelCheckConnection* check) {
  return std::shared_ptr<TunnelCheckConnection>(check, &DataPipe::Delete);
}

const BencEntity& CheckEmptyDict() {
  static const BencEntity empty(BENC_DICT);
  return empty;
}

}  // namespace

TunnelCheckConnection::TunnelCheckConnection(ConnectionPool* pool,
                                             DataPipeMessageThreadConfig& config,
                                             TunnelCheckConnectionCallback* callback,
                                             const PeerID& remotePeer, const PeerID& expectedLocal,
                                             int64_t timeout)
    : DataPipePktReader<ByteVectorArenaAdapter>(pool, config),
      callback_(callback),
      callbackAttached_(callback != nullptr),
      remotePeer_(remotePeer),
      outgoing_(callback != nullptr),
      timeout_(timeout),
      expectedLocal_(expectedLocal) {
  // Checks go to addresses anyone can name, and come from anyone.
  SetErrorLinesThrottled();
}

TunnelCheckConnection::~TunnelCheckConnection() = default;

unsigned TunnelCheckConnection::ShortId() const {
  return CheckShortIdOf(remotePeer_);
}

// ---- Opening

std::shared_ptr<TunnelCheckConnection> TunnelCheckConnection::Connect(
    const SockAddr& address, TRANSPORT transport, uint16_t port,
    TunnelCheckConnectionCallback* callback, const std::shared_ptr<FolderKey>& localKey,
    const PeerID& remotePeer, const std::shared_ptr<RunContext>& runContext) {
  const PeerID localPeer = localKey != nullptr ? localKey->GetPeerIDOrEmpty() : PeerID();
  // Discovery passes 0: the address carries its port.
  SockAddr target = address;
  if (port != 0) target.SetPort(port);
  const Quota::Links links = NetQuota::Instance().GetLinks();
  ConnectionFactory::Request request(runContext, links.upload, links.download);
  if (transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3) {
    request.SetRelayTarget(ConfigAddress(target), transport, remotePeer);
  } else {
    request.SetTarget(ConfigAddress(target), transport, &localPeer);
  }
  request.local = remotePeer.SamePrefix(localPeer);
  const std::shared_ptr<TransferSettings> settings = runContext->settings.Get();
  // A relayed link is encrypted whatever lan_encrypt_data says: the address
  // is the relay's, and the relay reads what it carries.
  const bool relayed = transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
  const bool encrypt = relayed || !NetworkInterfaces::IsAddressAllowed(target) ||
                       settings->GetBool(TransferSettings::kLanEncryptData);
  request.encryptHandler =
      EncryptHandler::Create(runContext, localKey, remotePeer, transport, encrypt, false);
  DataPipe* lower = ConnectionFactory::Open(request);
  if (lower == nullptr) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "tunnel check %A/%s failed to open socket", &target, TransportToString(transport));
    return nullptr;
  }
  if (!lower->GetPool()->IsRunning()) {
    lower->DeletePipePtr();
    return nullptr;
  }
  std::shared_ptr<TunnelCheckConnection> check = CheckShared(new TunnelCheckConnection(
      lower->GetPool(), CheckConfig(), callback, remotePeer, PeerID(), CheckTimeoutOf(runContext)));
  check->encryption_ = dynamic_cast<EncryptHandlerPipe*>(lower);
  // Binding gives the check the chain's direction, so an in-process chain
  // whose bottom is incoming makes the check incoming too.
  check->BindWithNext(lower);
  check->StackInitialized();
  return check;
}

void TunnelCheckConnection::ProcessIncoming(std::shared_ptr<RunContext> runContext, DataPipe* pipe,
                                            bool direct, const PeerID& listener) {
  IncomingHandler handler;
  {
    const std::lock_guard<std::mutex> hold(CheckIncomingHandlerMutex());
    handler = CheckIncomingHandler();
  }
  if (handler) {
    handler(std::move(runContext), pipe, direct, listener);
    return;
  }
  if (direct) {
    MakeIncoming(std::move(runContext), pipe, listener);
    return;
  }
  const bool posted = CheckConfig().PostFunction([runContext, pipe, listener]() mutable {
    MakeIncoming(std::move(runContext), pipe, listener);
  });
  // The core thread is gone: nobody can take the connection.
  if (!posted) pipe->DeletePipePtr();
}

void TunnelCheckConnection::MakeIncoming(std::shared_ptr<RunContext> runContext, DataPipe* pipe,
                                         const PeerID& listener) {
  ConnectionPool* pool = pipe->GetPool();
  if (runContext == nullptr || !pool->IsRunning()) {
    pipe->DeletePipePtr();
    return;
  }
  std::shared_ptr<TunnelCheckConnection> check = CheckShared(new TunnelCheckConnection(
      pool, CheckConfig(), nullptr, PeerID(), listener, CheckTimeoutOf(runContext)));
  Register(check);
  TunnelCheckConnection* raw = check.get();
  pool->RunInNetworkThread([raw, pipe, runContext = std::move(runContext)]() mutable {
    raw->Accept(pipe, std::move(runContext));
  });
}

void TunnelCheckConnection::Accept(DataPipe* pipe, std::shared_ptr<RunContext> runContext) {
  if (pipe->GetState() >= kError) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "TunnelCheck[%p][%04X]: Accept() called for already closed pipe, error %Lu", this,
             ShortId(), static_cast<unsigned long long>(pipe->GetError().code));
    BindWithNextNT(pipe);
    return;
  }
  auto* encryption = new EncryptHandlerPipe(GetPool(), std::move(runContext), nullptr);
  encryption_ = encryption;
  // Anyone can open connections by the thousand: a line a second.
  static LogThrottle acceptedLine;
  if (const uint64_t count = acceptedLine.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "TunnelCheck[%p][%04X]: accepted tunnel ehp=%p sock=%p outgoing=%d (%t since the "
             "last such line)",
             this, ShortId(), encryption, pipe, 0, count);
  }
  encryption->BindWithNextNT(pipe);
  BindWithNext(encryption);
  StartNT();
}

void TunnelCheckConnection::SetIncomingHandlerForTests(IncomingHandler handler) {
  IncomingHandler previous;
  const std::lock_guard<std::mutex> hold(CheckIncomingHandlerMutex());
  previous.swap(CheckIncomingHandler());
  CheckIncomingHandler() = std::move(handler);
}

void TunnelCheckConnection::SetConfigForTests(DataPipeMessageThreadConfig* config) {
  CheckConfigOverride() = config;
}

void TunnelCheckConnection::SetDiscoveryFinder(DiscoveryFinder finder) {
  CheckDiscoveryFinder() = std::move(finder);
}

// ---- Registry

const TunnelCheckConnection::Registry& TunnelCheckConnection::PendingTunnelChecks() {
  return CheckRegistry();
}

void TunnelCheckConnection::Register(std::shared_ptr<TunnelCheckConnection> check) {
  CheckRegistry().insert(std::move(check));
}

std::shared_ptr<TunnelCheckConnection> TunnelCheckConnection::TakeFromRegistry(
    TunnelCheckConnection* check) {
  Registry& registry = CheckRegistry();
  auto found = std::find_if(registry.begin(), registry.end(),
                            [check](const auto& entry) { return entry.get() == check; });
  if (found == registry.end()) return nullptr;
  std::shared_ptr<TunnelCheckConnection> taken = *found;
  registry.erase(found);
  return taken;
}

void TunnelCheckConnection::DropFromRegistry(TunnelCheckConnection* check) {
  // Released after the registry no longer lists it: the release may call
  // back into the registry.
  std::shared_ptr<TunnelCheckConnection> released = TakeFromRegistry(check);
}

void TunnelCheckConnection::CloseAll() {
  Registry released = std::move(CheckRegistry());
  CheckRegistry().clear();
}

// ---- The handshake

void TunnelCheckConnection::Send(const BencEntity& dictionary) {
  if (IsReleased()) return;
  const ByteVector bytes = dictionary.AsDict().Serialize();
  PacketSpan span = AllocSendSpan(kLengthSize + bytes.size(), kSendHeadroom);
  if (span.data == nullptr) {
    DataPipeRaiseErrorMT(DataPipeError::WithText(SE_NOT_ENOUGH_MEMORY, "TunnelCheck", ""));
    return;
  }
  StoreBigEndian32(span.data, static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), span.data + kLengthSize);
  SendMT(std::move(span));
}

void TunnelCheckConnection::SendError(const DataPipeError& error) {
  BencEntity dictionary(BENC_DICT);
  BencodedDict& entries = dictionary.AsDict();
  entries.InsertString("m", "error");
  entries.InsertInt64("code", WireCodeFromError(error.code));
  entries.InsertBytes("p", remotePeer_.data(), PeerID::kSize);
  entries.InsertString("message",
                       error.message.empty() ? SyncErrorToMessage(error.code) : error.message);
  Send(dictionary);
}

void TunnelCheckConnection::CloseWithError(const DataPipeError& error) {
  if (!outgoing_) SendError(error);
  RunInNetworkThread([this, error] { MutableError() = error; });
  DropFromRegistry(this);
}

DataPipeError TunnelCheckConnection::ErrorFromDict(const BencodedDict& dictionary) {
  // A missing code reads as the unknown error, like any code not listed.
  const SYNC_ERROR code = ErrorFromWireCode(dictionary.GetInt64("code", 1));
  return DataPipeError::WithText(code, "SyncDiscovery", dictionary.GetString("message"));
}

SYNC_ERROR TunnelCheckConnection::ErrorFromWireCode(int64_t code) {
  switch (code) {
    case 2:
      return SE_NET_REQUEST_RESTART;
    case 3:
      return SE_NET_PEER_DISALLOWED;
    case 4:
      return SE_NET_PROTOCOL_DISABLED;
    default:
      return SE_UNKNOWN_ERROR;
  }
}

int64_t TunnelCheckConnection::WireCodeFromError(SYNC_ERROR code) {
  if (code == SE_NET_REQUEST_RESTART) return 2;
  if (code == SE_NET_PEER_DISALLOWED) return 3;
  if (code == SE_NET_PROTOCOL_DISABLED) return 4;
  return 1;
}

// ---- The callback

void TunnelCheckConnection::SetCallback(TunnelCheckConnectionCallback* callback) {
  if (callbackAttached_) callback_ = callback;
}

TunnelCheckConnectionCallback* TunnelCheckConnection::TakeCallback() {
  TunnelCheckConnectionCallback* callback = HasCallback() ? callback_ : nullptr;
  callback_ = nullptr;
  callbackAttached_ = false;
  return callback;
}

bool TunnelCheckConnection::HasCallback() const {
  return callbackAttached_ && callback_ != nullptr;
}

void TunnelCheckConnection::AttachToPeer(TunnelCheckConnectionCallback* peer, uint32_t value,
                                         const SockAddr& address) {
  callback_ = peer;
  callbackAttached_ = true;
  adopted_ = true;
  peerValue_ = value;
  remoteAddress_ = address;
}

// ---- Hand-over

void TunnelCheckConnection::HandOverExtraData(DataPipe* upper) {
  // The tunnel guards the chain from now on.
  ResetTimeoutNT();
  std::vector<std::vector<uint8_t>> blocks = std::move(extraData_);
  extraData_.clear();
  if (upper == nullptr || GetState() >= kError) return;
  DataPipe* chain = upper->GetLower();
  for (std::vector<uint8_t>& block : blocks) {
    if (upper->GetState() >= kError) return;
    chain->DeliverReceived(std::span<uint8_t>(block));
  }
}

// ---- The pipe

void TunnelCheckConnection::StartNT() {
  DataPipePktReader<ByteVectorArenaAdapter>::StartNT();
  SetTimeoutNT(timeout_);
  static LogThrottle startLine;
  if (const uint64_t count = startLine.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "TunnelCheck[%p][%04X]: socket=%p eh=%p out=%d (%t since the last such line)", this,
             ShortId(), GetBottomPipe(),
             encryption_ != nullptr ? encryption_->GetHandler() : nullptr, outgoing_ ? 1 : 0,
             count);
  }
}

bool TunnelCheckConnection::Write(PacketSpan&&) {
  ASSERT_FATAL();
  return false;
}

bool TunnelCheckConnection::Write(std::span<const uint8_t>) {
  ASSERT_FATAL();
  return false;
}

void TunnelCheckConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                                SocketPipe::WriteContinue* next) {
  if (!handshakeReceived_) {
    ReadFramedPackets(received, next);
    if (!handshakeReceived_) return;
  }
  // Behind a refused handshake nothing is kept: no tunnel follows.
  if (handshakeRefused_) *received = std::span<uint8_t>();
  if (received->empty()) return;
  size_t kept = received->size();
  for (const std::vector<uint8_t>& block : extraData_) kept += block.size();
  if (kept > kMaxExtraData) {
    *received = std::span<uint8_t>();
    if (GetState() < kError) {
      DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "TunnelCheck",
                                                 "too much data behind the handshake"));
    }
    return;
  }
  extraData_.emplace_back(received->begin(), received->end());
  *received = std::span<uint8_t>();
  GetConfig().PostFunction([this] { NoteExtraDataMT(); });
}

void TunnelCheckConnection::NoteExtraDataMT() {
  if (!adopted_ || !HasCallback()) return;
  TakeCallback()->OnTunnelCheckData(this);
}

bool TunnelCheckConnection::AcceptFrameLength(uint32_t length) {
  if (length <= kMaxHandshakeSize) return true;
  handshakeRefused_ = true;
  UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "TunnelCheck[%p][%04X]: handshake size=%z is too large, aborting", this, ShortId(),
           static_cast<uint64_t>(length));
  ProcessIncomingData(ByteVectorArenaAdapter());
  return false;
}

void TunnelCheckConnection::ProcessIncomingData(ByteVectorArenaAdapter&& packet) {
  handshakeReceived_ = true;
  TcpSocketPipe::EndAdmissionHandshakeOf(this);
  StopFraming();
  DataPipePktReader<ByteVectorArenaAdapter>::ProcessIncomingData(std::move(packet));
}

void TunnelCheckConnection::CloseMT(DataPipe* upper) {
  TakeCallback();
  DataPipePktReader<ByteVectorArenaAdapter>::CloseMT(upper);
}

bool TunnelCheckConnection::OnPacketMT(ByteVectorArenaAdapter& packet) {
  bool parsed = false;
  // An empty packet is a refused one: no dictionary.
  const BencEntity reply = packet.empty()
                               ? BencEntity(BENC_DICT)
                               : BencodedDict::Parse(packet.data(), packet.size(), &parsed);
  if (!parsed) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "TunnelCheck[%p][%04X]: received an invalid benc-packet", this, ShortId());
    DropFromRegistry(this);
    return true;
  }
  FindDiscovery(reply);
  if (!HasCallback()) {
    DropFromRegistry(this);
    return true;
  }
  TunnelCheckConnectionCallback* callback = TakeCallback();
  const BencodedDict& values = reply.AsDict();
  pn_ = static_cast<uint16_t>(values.GetInt64("pn", 0));
  pc_ = static_cast<uint16_t>(values.GetInt64("pc", 1));
  sc_ = std::min<uint16_t>(static_cast<uint16_t>(values.GetInt64("sc", 0)), 1);
  callback->OnTunnelCheckReply(this, values);
  return true;
}

void TunnelCheckConnection::OnStateMT(State state, const DataPipeError& error) {
  if (state == kConnected) {
    if (outgoing_ && HasCallback()) callback_->OnTunnelCheckConnected(this);
    return;
  }
  if (state < kError) return;
  FindDiscovery(CheckEmptyDict());
  if (!HasCallback()) {
    DropFromRegistry(this);
    return;
  }
  TunnelCheckConnectionCallback* callback = TakeCallback();
  if (error.code != SE_NO_ERROR) {
    callback->OnTunnelCheckError(this, error);
  } else {
    callback->OnTunnelCheckReply(this, CheckEmptyDict());
  }
  // An ended check never becomes a tunnel: the registry lets it go even when
  // the discovery it reported to keeps no account of it.
  DropFromRegistry(this);
}

void TunnelCheckConnection::FindDiscovery(const BencodedDict& dictionary) {
  if (outgoing_ || discoverySearched_ || HasCallback()) return;
  discoverySearched_ = true;
  const std::shared_ptr<DataPipeInfo>& info = GetInfo();
  if (info == nullptr || !info->HasShareId()) {
    DropFromRegistry(this);
    return;
  }
  const SockAddr& remote = DataPipeInfo::AddressOrEmpty(info->GetRemoteAddress());
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "TunnelCheck[%p][%04X]: Searching for discovery[%O]:%04X - incoming connection from "
           "%A/%s",
           this, ShortId(), Obj(info->GetShareId()), CheckShortIdOf(expectedLocal_), &remote,
           GetTransportName());
  const std::string_view offered = dictionary.GetStringView("p");
  remotePeer_ = PeerID::FromBytes(offered.data(), offered.size());
  if (!CheckDiscoveryFinder()) return;
  PeerID own;
  TunnelCheckConnectionCallback* discovery =
      CheckDiscoveryFinder()(info->GetShareId(), expectedLocal_, &own);
  if (discovery == nullptr) return;
  callback_ = discovery;
  callbackAttached_ = true;
  remotePeer_ = own;
}
