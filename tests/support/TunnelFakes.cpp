#include "support/TunnelFakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "core/RunContext.h"
#include "core/SyncError.h"

// ---- HandDrivenNetwork

HandDrivenNetwork::HandDrivenNetwork(int64_t startSecond)
    : pool_("hand", 0, false, startSecond), second_(startSecond) {
  pool_.RunTimers(static_cast<uint64_t>(startSecond) * 1000000);
}

HandDrivenNetwork::~HandDrivenNetwork() {
  Settle();
  EXPECT_EQ(pool_.PipeCount(), 0);
}

// ---- QueuedThreadConfig

bool QueuedThreadConfig::PostFunction(std::function<void()>&& function) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back(std::move(function));
  return true;
}

bool QueuedThreadConfig::RunAll() {
  bool ran = false;
  while (true) {
    std::function<void()> function;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (queue_.empty()) return ran;
      function = std::move(queue_.front());
      queue_.pop_front();
    }
    function();
    ran = true;
  }
}

void HandDrivenNetwork::Settle() {
  // Bounded by time, not passes: work handed to real worker threads (the
  // compressor's) keeps writes staged until a worker gets a core, which on
  // a loaded machine can take many passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Step()) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the hand-driven network never settled";
}

bool HandDrivenNetwork::Step() {
  const bool posted = pool_.HasPostedFunctions();
  if (posted) pool_.RunPostedFunctions();
  const bool staged = pool_.GetStaging().ScheduledCount() != 0;
  pool_.RunWrites();
  pool_.CommitPendingChange();
  const bool core = core_.RunAll();
  return posted || staged || core || pool_.HasPostedFunctions();
}

void HandDrivenNetwork::SetSecond(int64_t second) {
  for (int64_t s = second_ + 1; s <= second; ++s) {
    pool_.RunTimers(static_cast<uint64_t>(s) * 1000000);
    Settle();
  }
  second_ = second;
}

// ---- WireEnd

WireEnd::WireEnd(ConnectionPool* pool, bool incoming, TRANSPORT transport, const SockAddr& remote)
    : TerminalDataPipe(pool, remote, transport, incoming) {
  StartActivityClock();
}

bool WireEnd::Write(PacketSpan&& span) {
  const PacketSpan taken = std::move(span);
  return WireEnd::Write(std::span<const uint8_t>(taken.data, taken.length));
}

bool WireEnd::Write(std::span<const uint8_t> bytes) {
  if (GetState() > kReady) return false;
  ++writes;
  sent_.insert(sent_.end(), bytes.begin(), bytes.end());
  return !queues;
}

void WireEnd::Feed(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  MarkActivity(PoolSecond());
  EXPECT_TRUE(DeliverReceived(std::span<uint8_t>(copy)));
}

std::vector<uint8_t> WireEnd::TakeSent() {
  std::vector<uint8_t> sent;
  sent.swap(sent_);
  return sent;
}

// ---- SocketReader

SocketReader::SocketReader(ConnectionPool* pool, std::string name, std::vector<std::string>* events,
                           size_t chunk)
    : DataPipe(pool), name_(std::move(name)), events_(events), chunk_(chunk), buffer_(chunk) {}

void SocketReader::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                       SocketPipe::WriteContinue* next) {
  if (chunk_ != 0) {
    // Takes nothing here: the bytes go into the buffer it leaves.
    OfferChunk(next);
    return;
  }
  received_.insert(received_.end(), received->begin(), received->end());
  events_->push_back(name_ + " data " + std::string(received->begin(), received->end()));
  *received = std::span<uint8_t>();
}

void SocketReader::OfferChunk(SocketPipe::WriteContinue* record) {
  *record = SocketPipe::WriteContinue::Calling<SocketReader, &SocketReader::OnChunk>(
      std::span<uint8_t>(buffer_), this);
}

void SocketReader::OnChunk(SocketPipe::WriteContinue* record) {
  received_.insert(received_.end(), buffer_.begin(), buffer_.end());
  events_->push_back(name_ + " data " + std::string(buffer_.begin(), buffer_.end()));
  OfferChunk(record);
}

DataPipe::State SocketReader::DataPipeOnState(DataPipe* reporter, State state,
                                              const DataPipeError& error) {
  if (state > GetState() && state != kClosed) {
    events_->push_back(name_ + " state " + std::to_string(state) + " " +
                       SyncErrorToName(error.code));
  }
  return DataPipe::DataPipeOnState(reporter, state, error);
}

void SocketReader::BindAbove(DataPipe* socket) {
  BindWithNextNT(socket);
  if (chunk_ != 0) OfferChunk(&socket->NextWrite());
}

// ---- RecordingTunnelListener

void RecordingTunnelListener::OnTunnelError(TunnelConnection*) {
  ++errors;
}

bool RecordingTunnelListener::OnTunnelSocketAccepted(TunnelConnection*, TunnelledSocket* socket,
                                                     TunnelCommand command) {
  commands.push_back(command);
  if (!keep) return false;
  accepted.push_back(socket);
  auto* reader = new SocketReader(pool_, "s" + std::to_string(socket->GetId()), events_, chunk);
  reader->BindAbove(socket);
  readers.push_back(reader);
  return true;
}

// ---- Packets and tunnels

template <typename Traits>
std::vector<TunnelTestPacket> ParseTunnelPackets(const std::vector<uint8_t>& bytes) {
  std::vector<TunnelTestPacket> packets;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < Traits::kHeaderSize) {
      ADD_FAILURE() << "a cut header at " << at;
      break;
    }
    const TunnelPacketHeader header = Traits::Read(&bytes[at]);
    EXPECT_EQ(header.version, Traits::kVersion);
    if (header.length < Traits::kHeaderSize || header.length > bytes.size() - at) {
      ADD_FAILURE() << "a bad length " << header.length << " at " << at;
      break;
    }
    packets.push_back(
        TunnelTestPacket{header.type, header.id,
                         std::vector<uint8_t>(bytes.begin() + at + Traits::kHeaderSize,
                                              bytes.begin() + at + header.length)});
    at += header.length;
  }
  return packets;
}

template std::vector<TunnelTestPacket> ParseTunnelPackets<TunnelConnectionVersion1Traits>(
    const std::vector<uint8_t>&);
template std::vector<TunnelTestPacket> ParseTunnelPackets<TunnelConnectionVersion2Traits>(
    const std::vector<uint8_t>&);

PeerID TunnelTestPeer(uint8_t first) {
  uint8_t bytes[PeerID::kSize] = {first};
  bytes[19] = 0x42;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::vector<uint8_t> TunnelTestBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

template <typename Traits>
TunnelOnWire<Traits>::TunnelOnWire(HandDrivenNetwork& net, TunnelConnectionListener* listener,
                                   const TunnelWireOptions& options)
    : network(net) {
  ConnectionPool* pool = &network.Pool();
  // The finished check: a pipe on top of the connected chain.
  auto* check = new DataPipe(pool);
  wire = new WireEnd(pool, options.incoming, options.transport, options.connectionRemote);
  check->BindWithNext(wire);
  check->StackInitialized();
  network.Settle();
  wire->Connect();
  TunnelConnection::Peers peers{options.remote, options.local, options.remoteVersion};
  std::shared_ptr<RunContext> context =
      options.context != nullptr ? options.context : std::make_shared<RunContext>();
  tunnel = new TunnelConnectionImpl<Traits>(pool, network.Config(), context, peers, listener,
                                            options.timeout, options.metric, options.remoteAddress,
                                            options.unencrypted);
  tunnel->StackInitialized(
      check, [this] { done = true; }, options.makeCompressor);
  network.Settle();
  check->DeletePipePtr();
  network.Settle();
}

template <typename Traits>
void TunnelOnWire<Traits>::Release() {
  if (tunnel == nullptr) return;
  tunnel->DeletePipePtr();
  tunnel = nullptr;
  network.Settle();
}

template struct TunnelOnWire<TunnelConnectionVersion1Traits>;
template struct TunnelOnWire<TunnelConnectionVersion2Traits>;
