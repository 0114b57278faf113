#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/PeerID.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/PeerFrameBudget.h"
#include "net/PipeConnection.h"
#include "net/TunnelledSocket.h"
#include "util/BencodedDict.h"
#include "util/PacketBuffer.h"

// The framed link between two members of a cluster: a fixed little-endian
// header of Pkt::kHeaderSize bytes (a command byte, three zero bytes, the
// 32-bit data size, then what Pkt adds), followed by exactly that many data
// bytes. Each complete packet, its data in a receive-arena buffer, crosses
// to the listener on the core thread in the order received.
//
// Pkt provides kHeaderSize, kMaxDataSize, a member dataSize, a member data
// (PacketSpan, filled here), static Pkt ReadHeader(const uint8_t*) and
// static void WriteHeader(uint8_t*, const Pkt&). A data size above
// kMaxDataSize closes the link with its error before anything is allocated;
// inside a tunnel the packet being read also counts against the remote
// peer's budget of frames begun.
//
// Threads: reading on the pool's network thread; sends, the listener and the
// release on the config's thread (the core thread).
template <class Pkt, class Socket>
class CmdAndDataPeerConnection : public PipeConnection<Pkt> {
 public:
  using Listener = typename PipeConnection<Pkt>::ConnectionListener;
  // Room the layers below write their headers into (tunnel, encryption).
  static constexpr size_t kLowerHeadroom = 40;

  // Always an outgoing pipe, also above an accepted socket. listener may be
  // null (set later with SetListener).
  CmdAndDataPeerConnection(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                           Listener* listener, const PeerID& remote)
      : PipeConnection<Pkt>(pool, false, config), remote_(remote) {
    if (listener != nullptr) this->SetListener(listener);
  }

  // The owner's reference: releasing it closes the chain.
  static std::shared_ptr<Socket> Wrap(Socket* socket) {
    return std::shared_ptr<Socket>(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
  }

  const PeerID& GetRemotePeer() const { return remote_; }

  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override {
    if (failed_) {
      *received = std::span<uint8_t>();
      return;
    }
    *next = ReadHeader();
  }

  // Core thread: header (its dataSize set to size) and size bytes of data,
  // written once into a send buffer. False when the link is not connected
  // yet or no send buffer can be had (the packet is dropped).
  bool SendPacket(Pkt header, const uint8_t* data, size_t size) {
    if (!CanSend() || size > Pkt::kMaxDataSize) return false;
    header.dataSize = static_cast<uint32_t>(size);
    PacketSpan span = this->AllocSendSpan(Pkt::kHeaderSize + size, kLowerHeadroom);
    if (span.data == nullptr) return DropForMemory();
    Pkt::WriteHeader(span.data, header);
    if (size != 0) std::memcpy(span.data + Pkt::kHeaderSize, data, size);
    this->SendMT(std::move(span));
    return true;
  }

  // Core thread: the dictionary bencoded as the data of a packet with
  // header, encoded straight behind the header's room; size is the first
  // buffer tried, doubled while the text does not fit.
  bool SendDict(const BencodedDict& dict, Pkt header, size_t size) {
    if (!CanSend()) return false;
    bool refused = false;
    PacketBuffer buffer(size, [this, &refused](size_t capacity) {
      PacketSpan span = this->AllocSendSpan(capacity, Pkt::kHeaderSize + kLowerHeadroom);
      if (span.data == nullptr) {
        // The encoder cannot stop; it writes into a heap block that is dropped.
        refused = true;
        return PacketBuffer::HeapAllocator(Pkt::kHeaderSize + kLowerHeadroom)(capacity);
      }
      return PacketArea{span.data, std::move(span.owner)};
    });
    BencodedDict::SerializeToSpan(buffer, dict.AsEntity());
    if (refused) return DropForMemory();
    const size_t length = buffer.Size();
    if (length > Pkt::kMaxDataSize) return false;
    PacketSpan span = buffer.Finish();
    span.data -= Pkt::kHeaderSize;
    span.length += Pkt::kHeaderSize;
    header.dataSize = static_cast<uint32_t>(length);
    Pkt::WriteHeader(span.data, header);
    this->SendMT(std::move(span));
    return true;
  }

 private:
  bool CanSend() const {
    const DataPipe::State state = this->DeliveredState();
    return state == DataPipe::kConnected || state == DataPipe::kReady;
  }
  bool DropForMemory() {
    this->Log("send buffer refused, packet dropped");
    return false;
  }

  SocketPipe::WriteContinue ReadHeader() {
    return SocketPipe::WriteContinue::Calling<CmdAndDataPeerConnection,
                                              &CmdAndDataPeerConnection::OnHeader>(
        std::span<uint8_t>(header_, Pkt::kHeaderSize), this);
  }

  void OnHeader(SocketPipe::WriteContinue* record) {
    reading_ = Pkt::ReadHeader(header_);
    const uint32_t size = reading_.dataSize;
    if (size == 0) {
      this->ProcessIncomingData(std::move(reading_));
      *record = ReadHeader();
      return;
    }
    if (size > Pkt::kMaxDataSize) {
      Fail(record, "data size " + std::to_string(size) + " above the limit");
      return;
    }
    if (!budgetFound_) {
      budget_ = TunnelledSocket::FrameBudgetBelow(this);
      budgetFound_ = true;
    }
    if (!hold_.Begin(budget_, size)) {
      Fail(record, "frames begun by the peer over budget");
      return;
    }
    reading_.data = this->AllocSpan(size);
    if (reading_.data.data == nullptr) {
      hold_.End();
      Fail(record, "no receive buffer of " + std::to_string(size) + " bytes");
      return;
    }
    *record = SocketPipe::WriteContinue::Calling<CmdAndDataPeerConnection,
                                                 &CmdAndDataPeerConnection::OnData>(
        std::span<uint8_t>(reading_.data.data, size), this);
  }

  void OnData(SocketPipe::WriteContinue* record) {
    hold_.End();
    this->ProcessIncomingData(std::move(reading_));
    reading_ = Pkt();
    *record = ReadHeader();
  }

  // The stream cannot be read on after a header whose data is not read.
  void Fail(SocketPipe::WriteContinue* record, const std::string& text) {
    *record = SocketPipe::WriteContinue();
    failed_ = true;
    reading_ = Pkt();
    this->DataPipeRaiseError(
        DataPipeError::WithText(SE_NET_STREAM_ERROR, this->ClassName(), text));
  }

  const PeerID remote_;
  uint8_t header_[Pkt::kHeaderSize] = {};
  Pkt reading_;
  bool failed_ = false;
  bool budgetFound_ = false;
  std::shared_ptr<PeerFrameBudget> budget_;
  PeerFrameHold hold_;
};
