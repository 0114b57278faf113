/*
 * Turns the writes of one virtual connection into data packets of its tunnel, each with the
 * connection's id in the header. A write first asks WriteTarget for the lower pipe, then sends
 * header and payload down; once the tunnel has detached the socket, writes answer false. Version 1
 * cuts writes into several packets, version 2 makes one packet of each. The static helpers let
 * pipes higher in a chain find the socket at its bottom.
 */
#include "net/TunnelledSocket.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/TunnelConnection.h"
#include "net/TunnelPacketHeader.h"

TunnelledSocket::TunnelledSocket(ConnectionPool* pool, bool incoming, uint32_t remoteVersion,
                                 const PeerID& remotePeer, uint32_t id, const ByteVector& shareId,
                                 Timeout timeout, int64_t timeoutSeconds)
    : VirtualSocketDataPipe(pool, incoming),
      remoteVersion_(remoteVersion),
      remotePeer_(remotePeer),
      id_(id),
      shareId_(shareId),
      timeoutOn_(timeout == Timeout::kDefault),
      defaultTimeout_(timeoutSeconds) {
  if (GetInfo() == nullptr) SetInfo(std::make_shared<DataPipeInfo>(SockAddr(), SockAddr()));
  StartActivityClock();
}

TunnelledSocket* TunnelledSocket::Below(DataPipe* pipe) {
  // The cast gives null when another kind of pipe is at the bottom; pipe itself must not be null.
  return dynamic_cast<TunnelledSocket*>(pipe->GetBottomPipe());
}

std::shared_ptr<PeerFrameBudget> TunnelledSocket::FrameBudgetBelow(DataPipe* pipe) {
  TunnelledSocket* socket = Below(pipe);
  return socket != nullptr ? socket->GetFrameBudget() : nullptr;
}

void TunnelledSocket::HoldReading(bool hold) {
  // A detached socket has no lower pipe, the cast gives null and the call does nothing.
  if (auto* tunnel = dynamic_cast<TunnelConnection*>(GetLower()); tunnel != nullptr) {
    tunnel->HoldReadingFor(this, hold);
  }
}

TunnelledSocket::~TunnelledSocket() {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "%S[%p]: ~TunnelledSocket this=%p state=%d", "TunnelledSocket", this, this,
           static_cast<int>(GetState()));
}

void TunnelledSocket::AttachToTunnel(DataPipe* tunnel) {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "%S[%p]: AttachToTunnel, id=%04X tunnel=%p upper=%p outgoing=%d", ClassName().c_str(),
           this, id_, tunnel, GetUpper(), IsOutgoing() ? 1 : 0);
  // The chain is started before the tunnel becomes the lower pipe, so a write made by a pipe above
  // while it starts finds no target and fails.
  DataPipe* top = this;
  while (top->GetUpper() != nullptr) top = top->GetUpper();
  if (!top->IsStarted()) top->StartNT();
  LinkToMultiplexor(tunnel);
}

void TunnelledSocket::StartNT() {
  SetStarted();
  if (timeoutOn_) SetTimeoutNT(defaultTimeout_);
}

void TunnelledSocket::SetNoTimeout(bool off) {
  if (off) {
    timeoutOn_ = false;
    ResetTimeoutNT();
    return;
  }
  timeoutOn_ = true;
  // Before the start only the flag is kept, and StartNT arms the time-out from it.
  if (IsStarted()) SetTimeoutNT(defaultTimeout_);
}

bool TunnelledSocket::WriteDown(std::span<const uint8_t> bytes) {
  DataPipe* lower = GetLower();
  if (lower == nullptr) return false;
  lower->Write(bytes);
  return GetLower() != nullptr;
}

DataPipe* TunnelledSocket::WriteTarget() {
  SetActivityTime(PoolSecond());
  return GetLower();
}

// ---- Version 1

bool TunnelledSocketV1::Write(PacketSpan&& span) {
  // Taking the span into a local frees its block on return, whether or not the write succeeded.
  const PacketSpan taken = std::move(span);
  return Write(std::span<const uint8_t>(taken.data, taken.length));
}

bool TunnelledSocketV1::Write(std::span<const uint8_t> bytes) {
  if (WriteTarget() == nullptr) return false;
  using Traits = TunnelConnectionVersion1Traits;
  // 3,000 bytes go as payloads of 1,462, 1,462 and 76 with header lengths 1,470, 1,470 and 84. An
  // empty write sends nothing and returns true.
  for (size_t offset = 0; offset < bytes.size(); offset += Traits::kMaxDataPayload) {
    const size_t chunk = std::min(Traits::kMaxDataPayload, bytes.size() - offset);
    uint8_t header[Traits::kHeaderSize];
    Traits::Write(header, static_cast<uint32_t>(chunk + Traits::kHeaderSize),
                  TunnelPacketHeader::kData, GetId());
    if (!WriteDown(std::span<const uint8_t>(header)) || !WriteDown(bytes.subspan(offset, chunk))) {
      return false;
    }
  }
  return true;
}

// ---- Version 2

namespace {

using TunnelV2Traits = TunnelConnectionVersion2Traits;

void TunnelledSocketWriteV2Header(uint8_t* out, size_t length, uint32_t id) {
  TunnelV2Traits::Write(out, static_cast<uint32_t>(length + TunnelV2Traits::kHeaderSize),
                        TunnelPacketHeader::kData, id);
}

}  // namespace

bool TunnelledSocketV2::Write(std::span<const uint8_t> bytes) {
  if (WriteTarget() == nullptr) return false;
  uint8_t header[TunnelV2Traits::kHeaderSize];
  TunnelledSocketWriteV2Header(header, bytes.size(), GetId());
  return WriteDown(std::span<const uint8_t>(header)) && WriteDown(bytes);
}

bool TunnelledSocketV2::Write(PacketSpan&& span) {
  DataPipe* lower = WriteTarget();
  if (lower == nullptr) {
    // The span is the callee's even on failure, so its block is released here and not left with
    // the caller.
    const PacketSpan released = std::move(span);
    return false;
  }
  const uint8_t* blockStart = span.owner.data();
  // The header fits in front only if the span owns its block and its data starts at least 10 bytes
  // in: data at offset 40 gets its header at offsets 30 to 39, data at offset 6 takes the path
  // with a separate header.
  const bool roomInFront = !span.owner.empty() && blockStart != nullptr &&
                           span.data >= blockStart + TunnelV2Traits::kHeaderSize;
  if (roomInFront) {
    uint8_t* start = span.data - TunnelV2Traits::kHeaderSize;
    TunnelledSocketWriteV2Header(start, span.length, GetId());
    lower->Write(
        PacketSpan{start, span.length + TunnelV2Traits::kHeaderSize, std::move(span.owner)});
    return GetLower() != nullptr;
  }
  uint8_t header[TunnelV2Traits::kHeaderSize];
  TunnelledSocketWriteV2Header(header, span.length, GetId());
  if (!WriteDown(std::span<const uint8_t>(header))) {
    const PacketSpan released = std::move(span);
    return false;
  }
  // WriteDown has just found the lower pipe still there, so it can be used without another test.
  GetLower()->Write(std::move(span));
  return GetLower() != nullptr;
}
