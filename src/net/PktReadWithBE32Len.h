#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "net/DataPipe.h"
#include "net/DataPipePktReader.h"
#include "net/PeerFrameBudget.h"
#include "net/TunnelledSocket.h"
#include "util/BigEndian.h"

// Cuts the received byte stream into packets framed by a 4-byte big-endian
// length, each collected in a buffer of its own and queued whole with
// ProcessIncomingData. The lower pipe writes straight into the header and the
// packet buffer; what it offers besides is copied from the offer.
//
// Derived is a DataPipePktReader<ByteVectorArenaAdapter> that calls
// ReadFramedPackets from its DataPipeDataOnStart and answers
// AcceptFrameLength(length): false refuses a frame before anything is
// allocated for it (Derived raises its own error), and everything received
// afterwards is dropped. Derived may also answer FrameBytesKept(length): a
// frame longer than that is read up to that many bytes, the rest received
// and dropped without being held, and the packet queued with its cut mark
// set; with FrameSkipped(bytes) it sees the dropped rest as it passes, and
// with FrameCutEnded(packet) it may fill a cut packet before it is queued.
// Derived may StopFraming after a frame: the rest of
// that offer, and every later one, is left to Derived. Inside a tunnel, the
// frame being read counts against the remote peer's budget of frames begun
// (PeerFrameBudget) until it is complete; one past the budget fails the pipe
// the same way.
//
// Threads: the pool's network thread.
template <typename Derived>
class PktReadWithBE32Len {
 public:
  static constexpr size_t kHeaderSize = 4;

 protected:
  void ReadFramedPackets(std::span<uint8_t>* received, SocketPipe::WriteContinue* next) {
    while (!refused_ && !stopped_ && !received->empty()) {
      if (expectHeader_) {
        expectHeader_ = false;
        if (received->size() < kHeaderSize) {
          // The lower pipe fills the header, beginning with this offer.
          *next =
              SocketPipe::WriteContinue::Calling<PktReadWithBE32Len, &PktReadWithBE32Len::OnHeader>(
                  std::span<uint8_t>(header_, kHeaderSize), this);
          return;
        }
        std::copy_n(received->data(), kHeaderSize, header_);
        *received = received->subspan(kHeaderSize);
        if (!StartPacket(next)) return;
        continue;
      }
      // Only reached when a header completed through the lower pipe left
      // its continuation with nothing more to read.
      return;
    }
    if (refused_) *received = std::span<uint8_t>();
  }

  void StopFraming() { stopped_ = true; }

 private:
  Derived* Self() { return static_cast<Derived*>(this); }

  // After a header: reads the packet from what the lower pipe offers or,
  // for the part not offered yet, straight into the packet buffer. False
  // when the rest comes through the continuation left in next.
  bool StartPacket(SocketPipe::WriteContinue* next) {
    const uint32_t length = LoadBigEndian32(header_);
    expectHeader_ = true;
    if (!Self()->AcceptFrameLength(length)) {
      refused_ = true;
      *next = SocketPipe::WriteContinue();
      return false;
    }
    uint32_t kept = length;
    if constexpr (requires(Derived & self) {
                    { self.FrameBytesKept(length) } -> std::convertible_to<uint32_t>;
                  }) {
      kept = std::min(length, Self()->FrameBytesKept(length));
    }
    skipLeft_ = length - kept;
    if (kept != 0 && !TakeFrameBudget(kept)) {
      refused_ = true;
      *next = SocketPipe::WriteContinue();
      Self()->DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "PeerFrameBudget",
                                                         "frames begun by the peer over budget"));
      return false;
    }
    packet_ = ByteVectorArenaAdapter();
    packet_.ResizeForOverwrite(kept);
    packet_.cut = skipLeft_ != 0;
    if (kept == 0) {
      if (skipLeft_ != 0) {
        *next = NextSkip();
        return false;
      }
      Self()->ProcessIncomingData(std::move(packet_));
      *next = SocketPipe::WriteContinue();
      return true;
    }
    *next = SocketPipe::WriteContinue::Calling<PktReadWithBE32Len, &PktReadWithBE32Len::OnPacket>(
        std::span<uint8_t>(packet_.data(), kept), this);
    return false;
  }

  void OnHeader(SocketPipe::WriteContinue* record) {
    if (StartPacket(record)) *record = SocketPipe::WriteContinue();
  }

  void OnPacket(SocketPipe::WriteContinue* record) {
    frameHold_.End();
    if (skipLeft_ != 0) {
      *record = NextSkip();
      return;
    }
    *record = SocketPipe::WriteContinue();
    Self()->ProcessIncomingData(std::move(packet_));
  }

  // The dropped rest of a cut frame goes through one small buffer, made at
  // the first cut.
  SocketPipe::WriteContinue NextSkip() {
    if (skipBuffer_ == nullptr) skipBuffer_ = std::make_unique<uint8_t[]>(kSkipChunk);
    skipChunk_ = static_cast<uint32_t>(std::min<uint64_t>(skipLeft_, kSkipChunk));
    return SocketPipe::WriteContinue::Calling<PktReadWithBE32Len, &PktReadWithBE32Len::OnSkipped>(
        std::span<uint8_t>(skipBuffer_.get(), skipChunk_), this);
  }

  void OnSkipped(SocketPipe::WriteContinue* record) {
    if constexpr (requires(Derived & self) {
                    self.FrameSkipped(std::span<const uint8_t>(skipBuffer_.get(), skipChunk_));
                  }) {
      Self()->FrameSkipped(std::span<const uint8_t>(skipBuffer_.get(), skipChunk_));
    }
    skipLeft_ -= skipChunk_;
    if (skipLeft_ != 0) {
      *record = NextSkip();
      return;
    }
    *record = SocketPipe::WriteContinue();
    if constexpr (requires(Derived & self) { self.FrameCutEnded(packet_); }) {
      Self()->FrameCutEnded(packet_);
    }
    Self()->ProcessIncomingData(std::move(packet_));
  }

  // The budget is looked up once: the socket at the chain's bottom stays.
  bool TakeFrameBudget(uint32_t length) {
    if (!budgetFound_) {
      budget_ = TunnelledSocket::FrameBudgetBelow(Self());
      budgetFound_ = true;
    }
    return frameHold_.Begin(budget_, length);
  }

  bool expectHeader_ = true;
  bool refused_ = false;
  bool stopped_ = false;
  uint8_t header_[kHeaderSize] = {};
  ByteVectorArenaAdapter packet_;
  static constexpr uint32_t kSkipChunk = 16384;
  uint32_t skipLeft_ = 0;
  uint32_t skipChunk_ = 0;
  std::unique_ptr<uint8_t[]> skipBuffer_;
  bool budgetFound_ = false;
  std::shared_ptr<PeerFrameBudget> budget_;
  PeerFrameHold frameHold_;
};
