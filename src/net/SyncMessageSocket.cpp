/*
 * Frames messages in both directions for the listener. Send puts a length before each outgoing
 * message, while received bytes go to ReadFramedPackets, and the frame methods here decide whether
 * a frame is refused, kept whole or fed to the sampler. Finished messages and state changes then
 * reach the listener through OnPacketMT and OnStateMT, as long as CloseMT has not cleared it.
 */
#include "net/SyncMessageSocket.h"

#include <algorithm>
#include <utility>

#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "util/BigEndian.h"

namespace {

constexpr size_t kMessageLengthSize = 4;

}  // namespace

SyncMessageSocket::SyncMessageSocket(ConnectionPool* pool, Listener* listener,
                                     int64_t timeoutSeconds, DataPipeMessageThreadConfig& config)
    : DataPipePktReader<ByteVectorArenaAdapter>(pool, config),
      listener_(listener),
      timeout_(timeoutSeconds) {}

void SyncMessageSocket::StartNT() {
  DataPipe::StartNT();
  SetTimeoutNT(timeout_);
}

void SyncMessageSocket::Send(PacketSpan&& message) {
  const size_t length = message.length;
  const uint8_t* blockStart = message.owner.data();
  // A message starting at offset 4 of its block has just enough room; at offset 3 it takes the
  // separate header. An empty message takes that path too and goes out as four zero bytes alone.
  const bool roomInFront = length != 0 && !message.owner.empty() && blockStart != nullptr &&
                           message.data >= blockStart + kMessageLengthSize;
  if (roomInFront) {
    message.data -= kMessageLengthSize;
    message.length += kMessageLengthSize;
    // Stores the length taken before the span grew: a 10-byte message is framed as 10 but queued
    // as 14 bytes.
    StoreBigEndian32(message.data, static_cast<uint32_t>(length));
    SendMT(std::move(message));
  } else {
    PacketSpan header = AllocSendSpan(kMessageLengthSize, 0);
    if (header.data == nullptr) {
      DataPipeRaiseErrorMT(DataPipeError::WithText(SE_NOT_ENOUGH_MEMORY, "MessageSocket", ""));
      return;
    }
    StoreBigEndian32(header.data, static_cast<uint32_t>(length));
    SendMT(std::move(header));
    if (length != 0) SendMT(std::move(message));
  }
  lastSend_ = CachedMonotonicSeconds();
}

void SyncMessageSocket::CloseMT(DataPipe* upper) {
  listener_ = nullptr;
  DataPipePktReader<ByteVectorArenaAdapter>::CloseMT(upper);
}

void SyncMessageSocket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                            SocketPipe::WriteContinue* next) {
  ReadFramedPackets(received, next);
}

bool SyncMessageSocket::AcceptFrameLength(uint32_t length) {
  if (frameCut_ != 0) return true;
  // Widened before the shift, since 4096 MiB would already overflow 32 bits. A frame of exactly
  // the limit passes.
  const uint64_t limit = static_cast<uint64_t>(CoreSettings().max_packet_size.load()) << 20;
  if (length <= limit) return true;
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "MessageSocket",
                                             "received packet with invalid size"));
  return false;
}

uint32_t SyncMessageSocket::FrameBytesKept(uint32_t length) {
  // With a cut of 1000, a 1000-byte frame is kept whole and a 1001-byte one is sampled.
  if (frameCut_ == 0 || length <= frameCut_) return length;
  // Nothing of it is kept as it comes: the whole frame streams through the
  // sampler, so that what lies past the bound is read as well.
  sampler_.emplace(static_cast<size_t>(frameCut_), length);
  return 0;
}

void SyncMessageSocket::FrameSkipped(std::span<const uint8_t> bytes) {
  if (sampler_.has_value()) sampler_->Feed(bytes);
}

void SyncMessageSocket::FrameCutEnded(ByteVectorArenaAdapter& packet) {
  if (!sampler_.has_value()) return;
  static_cast<ByteVector&>(packet) = sampler_->Take();
  sampler_.reset();
}

bool SyncMessageSocket::OnPacketMT(ByteVectorArenaAdapter& message) {
  if (listener_ != nullptr) listener_->OnSocketMessage(this, std::move(message));
  return true;
}

void SyncMessageSocket::OnStateMT(State state, const DataPipeError& error) {
  if (listener_ == nullptr) return;
  // Relies on the order of State: kError and everything after it is reported as closed.
  if (state == kConnected) {
    listener_->OnSocketConnected(this);
  } else if (state >= kError) {
    listener_->OnSocketClosed(this, error);
  }
}
