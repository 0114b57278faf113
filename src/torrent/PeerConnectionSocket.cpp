/*
 * Reads the peer wire as a chain of steps and passes finished packets to the core thread. Expect
 * names a destination and the step to run once it is full; received bytes fill it, and RunStep
 * acts on them and names the next read, from the ident through the login to a cycle of frame
 * header, body and QueuePacket. The two threads share undelivered_ and readGate_, which stop
 * reading while too many payload bytes wait for the core thread. Frames to send are held until the
 * handshake is complete. After a broken rule, Disconnect turns further input into discarded bytes.
 */
#include "torrent/PeerConnectionSocket.h"

#include <algorithm>
#include <utility>

#include "core/SettingsRecords.h"
#include "net/TunnelledSocket.h"
#include "util/BigEndian.h"
#include "util/string/HexText.h"

// The first read has to be named before any data arrives, because the lower pipe is given want_ as
// its destination.
PeerConnection::Socket::Socket(ConnectionPool* pool, bool incoming,
                               DataPipeMessageThreadConfig& config)
    : PipeConnection<PeerConnData::IncomingPkt>(pool, incoming, config) {
  Expect(ident_, sizeof(ident_), Step::kIdent);
}

PeerConnection::Socket::~Socket() = default;

// The gate is set before the base class starts the chain, so the bottom pipe has it from its first
// read. A socket that is its own bottom pipe gets none.
void PeerConnection::Socket::StartNT() {
  if (DataPipe* bottom = GetBottomPipe(); bottom != this) bottom->SetReadGate(readGate_);
  PipeConnection<PeerConnData::IncomingPkt>::StartNT();
}

// Received data may hold part of a frame or several. With 5 bytes wanted and 9 received, the first
// round copies 5 and runs the step, and the second puts 4 into the next destination. RunStep
// leaves want_ non-empty, so each round advances. What is still wanted then goes to the lower pipe
// to fill directly.
void PeerConnection::Socket::DataPipeOnDataStart(DataPipe* /*lower*/, std::span<uint8_t>* received,
                                                 SocketPipe::WriteContinue* next) {
  while (!received->empty()) {
    const size_t count = std::min(want_.size(), received->size());
    std::copy_n(received->data(), count, want_.data());
    want_ = want_.subspan(count);
    *received = received->subspan(count);
    if (want_.empty()) RunStep();
  }
  *next = SocketPipe::WriteContinue(want_, &Socket::OnFilled, this);
}

// Called when the lower pipe has written the whole destination itself, so want_ is emptied without
// copying before the step runs.
void PeerConnection::Socket::OnFilled(void* self, SocketPipe::WriteContinue* record) {
  auto* socket = static_cast<Socket*>(self);
  socket->want_ = {};
  socket->RunStep();
  *record = SocketPipe::WriteContinue(socket->want_, &Socket::OnFilled, socket);
}

// Only the address is kept: the destination must stay alive and in place until it is filled or
// another Expect replaces it.
void PeerConnection::Socket::Expect(uint8_t* destination, size_t length, Step step) {
  want_ = std::span<uint8_t>(destination, length);
  step_ = step;
}

void PeerConnection::Socket::RunStep() {
  // A step may name a read of no bytes (an empty payload): it is complete at
  // once, so the lower pipe is never left an empty destination.
  do {
    switch (step_) {
      case Step::kIdent:
        OnIdent();
        break;
      case Step::kLoginLength:
        OnLoginLength();
        break;
      case Step::kLogin:
        if (login_.Parse()) {
          OnHandshakeComplete();
        } else {
          Disconnect(PeerWire::kInvalidHeaderV2);
        }
        break;
      case Step::kVersion1Rest:
        Log("*********** OnLoginV1Complete");
        version1_ = true;
        OnHandshakeComplete();
        break;
      case Step::kFrameHeader:
        OnFrameHeader();
        break;
      case Step::kFixed:
        OnFixed();
        break;
      case Step::kPieceHeader:
        OnPieceHeader();
        break;
      case Step::kPieceData:
      case Step::kPayload:
        QueuePacket();
        break;
      // The same scratch bytes are overwritten again and again, so input after a failure is
      // consumed without being parsed.
      case Step::kDiscard:
        Expect(scratch_, sizeof(scratch_), Step::kDiscard);
        break;
    }
  } while (want_.empty());
}

// The ident decides how the handshake goes on: version 2 sends a length and then a login of that
// size, version 1 a rest of fixed size.
void PeerConnection::Socket::OnIdent() {
  switch (PeerWire::ClassifyIdent(ident_)) {
    case PeerWire::Ident::kVersion2:
      Expect(loginLength_, sizeof(loginLength_), Step::kLoginLength);
      return;
    case PeerWire::Ident::kVersion1:
      Expect(version1Rest_, sizeof(version1Rest_), Step::kVersion1Rest);
      return;
    case PeerWire::Ident::kWrong:
      Disconnect(PeerWire::kWrongIdent + UpperHex(ident_, sizeof(ident_)));
      return;
  }
}

void PeerConnection::Socket::OnLoginLength() {
  const uint32_t length = LoadBigEndian32(loginLength_);
  // An empty login cannot be a dictionary; a long one is refused before it
  // is allocated.
  if (length == 0 || length > PeerWire::kMaxLoginLength) {
    Disconnect(PeerWire::kInvalidHeaderV2);
    return;
  }
  // Resized before Expect takes the address, since resizing may move the bytes.
  login_.bytes.ResizeForOverwrite(length);
  Expect(login_.bytes.data(), length, Step::kLogin);
}

void PeerConnection::Socket::OnHandshakeComplete() {
  DataPipeOnState(this, kReady, GetError());
  if (GetState() == kReady) ExpectFrameHeader();
}

// The header is a big-endian length followed by the packet id, and the length counts the id. The
// rule chosen from both decides whether a body follows and where it is read to, before anything is
// allocated for it.
void PeerConnection::Socket::OnFrameHeader() {
  const uint32_t length = LoadBigEndian32(header_);
  packet_.id = header_[4];
  // The setting counts units of 1 MiB, and a negative one becomes 0. The shift is done in 64 bits:
  // 4096 gives 4294967296, which 32 bits could not hold.
  const uint64_t metadataLimit =
      static_cast<uint64_t>(std::max(CoreSettings().max_torrent_metadata_size.load(), 0)) << 20;
  const PeerWire::FrameRule rule =
      PeerWire::RuleFor(packet_.id, length, PeerWire::PayloadBound(metadataLimit));
  switch (rule.kind) {
    case PeerWire::FrameRule::kComplete:
      QueuePacket();
      return;
    case PeerWire::FrameRule::kFixed:
      Expect(fixed_, rule.bytes, Step::kFixed);
      return;
    case PeerWire::FrameRule::kPiece:
      Expect(fixed_, rule.bytes, Step::kPieceHeader);
      return;
    case PeerWire::FrameRule::kPayload: {
      if (rule.bytes == 0) {
        QueuePacket();
        return;
      }
      // The budget is claimed before the allocation, so a refused frame takes no memory. On
      // refusal TakeFrameBudget has already disconnected.
      if (!TakeFrameBudget(rule.bytes)) return;
      PacketSpan span = AllocSpan(rule.bytes);
      if (span.data == nullptr) {
        Disconnect(PeerWire::kBadPacket);
        return;
      }
      packet_.payload = span.data;
      packet_.payloadLength = rule.bytes;
      packet_.payloadOwner = std::move(span.owner);
      Expect(span.data, rule.bytes, Step::kPayload);
      return;
    }
    case PeerWire::FrameRule::kUnknown:
      Disconnect(PeerWire::kUnknownPacket);
      return;
    case PeerWire::FrameRule::kBad:
      Disconnect(PeerWire::kBadPacket);
      return;
  }
}

// VR_HAVE and VR_BAD_PIECE carry just an index; for them begin and length keep the values of a
// fresh packet.
void PeerConnection::Socket::OnFixed() {
  packet_.index = LoadBigEndian32(fixed_);
  if (packet_.id != PeerWire::VR_HAVE && packet_.id != PeerWire::VR_BAD_PIECE) {
    packet_.begin = LoadBigEndian32(fixed_ + 4);
    packet_.length = LoadBigEndian32(fixed_ + 8);
  }
  QueuePacket();
}

void PeerConnection::Socket::OnPieceHeader() {
  // Takes the id byte and the piece header off the frame length. The arithmetic is unsigned, so it
  // depends on RuleFor giving kPiece only to frames long enough for both.
  const uint32_t data = LoadBigEndian32(header_) - 1 - PeerWire::kPieceHeaderSize;
  if (data == 0) {
    // A piece without data answers nothing: dropped here.
    packet_ = PeerConnData::IncomingPkt();
    ExpectFrameHeader();
    return;
  }
  if (!TakeFrameBudget(data)) return;
  packet_.pieceBuffer.reset(SharedBufferPool::Alloc(data, 0));
  if (packet_.pieceBuffer == nullptr) {
    Disconnect(PeerWire::kBadPacket);
    return;
  }
  packet_.index = LoadBigEndian32(fixed_);
  packet_.begin = LoadBigEndian32(fixed_ + 4);
  packet_.payload = packet_.pieceBuffer->Data();
  packet_.payloadLength = data;
  Expect(packet_.pieceBuffer->Data(), data, Step::kPieceData);
}

// The budget is looked up once, at the first frame that needs it, and the result is remembered
// even if it is null. The hold taken here lasts until QueuePacket or Disconnect ends it.
bool PeerConnection::Socket::TakeFrameBudget(uint64_t bytes) {
  if (!budgetFound_) {
    budget_ = TunnelledSocket::FrameBudgetBelow(this);
    budgetFound_ = true;
  }
  if (frameHold_.Begin(budget_, bytes)) return true;
  Disconnect(kFramesOverBudget);
  return false;
}

void PeerConnection::Socket::QueuePacket() {
  frameHold_.End();
  // fetch_add returns the old total, so the length is added again to compare the new one. Counting
  // comes before the packet is handed over; otherwise OnPacketMT could subtract bytes not yet
  // added and wrap the counter.
  if (undelivered_.fetch_add(packet_.payloadLength) + packet_.payloadLength >
      kMaxUndeliveredBytes) {
    readGate_->store(true);
    // The core thread may have taken its bytes meanwhile and seen the gate
    // still open: whoever looks last opens it.
    if (undelivered_.load() <= kMaxUndeliveredBytes) readGate_->store(false);
  }
  ProcessIncomingData(std::move(packet_));
  packet_ = PeerConnData::IncomingPkt();
  ExpectFrameHeader();
}

// want_ may point into the buffer packet_ owns, so reading is redirected to the scratch bytes
// before control returns to the lower pipe. The error is raised last, when the socket's own state
// is already settled.
void PeerConnection::Socket::Disconnect(const std::string& reason) {
  frameHold_.End();
  packet_ = PeerConnData::IncomingPkt();
  Expect(scratch_, sizeof(scratch_), Step::kDiscard);
  // A chain already failed below keeps its first error.
  if (GetState() >= kError) return;
  // Built in place: assigning an error keeps the receiver's component.
  disconnectError_.emplace(
      DataPipeError::WithText(SE_NET_STREAM_ERROR, "PeerConnection::Socket::Disconnect", reason));
  DataPipeRaiseError(*disconnectError_);
}

bool PeerConnection::Socket::OnPacketMT(PeerConnData::IncomingPkt& packet) {
  // Read before the base class gets the packet, which may move it away. If the packet is not
  // accepted, its bytes stay counted as undelivered.
  const uint64_t length = packet.payloadLength;
  if (!PipeConnection<PeerConnData::IncomingPkt>::OnPacketMT(packet)) return false;
  if (undelivered_.fetch_sub(length) - length <= kMaxUndeliveredBytes) readGate_->store(false);
  return true;
}

// A frame written before the ready state is delivered waits in preLogin_, in order, and OnStateMT
// sends it.
void PeerConnection::Socket::Send(PacketSpan&& frame) {
  if (DeliveredState() >= kReady) {
    SendMT(std::move(frame));
  } else {
    preLogin_.push_back(std::move(frame));
  }
}

void PeerConnection::Socket::OnStateMT(State state, const DataPipeError& error) {
  // The listener hears which rule was broken: the socket's own error whole,
  // its component included.
  const bool own = disconnectError_.has_value() && error.code == disconnectError_->code;
  PipeConnection<PeerConnData::IncomingPkt>::OnStateMT(state, own ? *disconnectError_ : error);
  if (state != kReady) return;
  // After what the listener wrote on hearing of the handshake.
  std::vector<PacketSpan> queued = std::move(preLogin_);
  preLogin_.clear();
  for (PacketSpan& frame : queued) SendMT(std::move(frame));
}

// Frames still waiting for a handshake are dropped, as no ready state will come to send them.
void PeerConnection::Socket::CloseMT(DataPipe* upper) {
  preLogin_.clear();
  PipeConnection<PeerConnData::IncomingPkt>::CloseMT(upper);
}
