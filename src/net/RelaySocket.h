#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/ConnectionPool.h"
#include "net/PipeWriteQueue.h"
#include "net/RelayPacketHeader.h"
#include "net/SocketDataPipeBase.h"
#include "net/VirtualSocketDataPipe.h"

namespace Relay {

class Connection;

// One virtual connection through a relay link, seen from above as the bottom
// pipe of its own chain: writes become DATA packets on the link within the
// upload quota (what the quota does not allow yet waits in the write queue),
// and the link's DATA payload goes up within the download quota (the rest is
// buffered in order). An incoming socket holds its input until its chain
// starts. The link is its lower pipe from the attachment until the link
// detaches it; the socket holds the link only weakly.
//
// Threads: made on the core thread (outgoing, by Relay::Connections) or on
// the link's network thread (incoming); everything else on the link pool's
// network thread.
class Socket final : public VirtualSocketDataPipe,
                     private QuotedConnection<Socket>,
                     public ITimeAwareDataPipe {
 public:
  static constexpr size_t kReceiveBlocks = 2;
  static constexpr uint64_t kReceiveBlockSize = 32768;

  // transport is PROXY or PROXY_UTP3; relay is the relay server's address.
  Socket(ConnectionPool* pool, TRANSPORT transport, const SockAddr& relay, const ConnectionID& key,
         const Quota::Links& links, bool incoming);
  ~Socket() override;

  // Opens the virtual connection (outgoing) or lets held input go up
  // (incoming); without a link the socket fails with
  // SE_NET_PROTOCOL_DISABLED.
  void StartNT() override;
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  bool Flush() override;
  // Payload from the link: every byte is taken, passed up or buffered.
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
  // The pool's 50-ms pass: queued output, then buffered input.
  void FlushPendingWriteData() override;
  bool HasPendingWrites() const override { return !writeQueue_.IsEmpty(); }
  void SetQuota(const Quota::Transfer* owner, bool limited) override {
    quota_.Request(owner, limited);
  }
  void OnSecondTick(int64_t now) override;

  // The bytes of data the upload quota lets go now, written as DATA packets
  // (none without a link, but counted as taken).
  size_t SendDirect(const uint8_t* data, size_t length);

  const ConnectionID& GetKey() const { return key_; }
  void SetLink(std::weak_ptr<Connection> link) { link_ = std::move(link); }
  // The link's side: it becomes the lower pipe, with the key it chose.
  void AttachToLink(DataPipe* link, const ConnectionID& key);

  bool IsInputHeld() const { return inputHeld_; }
  bool IsOutputPending() const { return dataQueued_; }
  bool HasBufferedInput() const { return !incoming_.IsEmpty(); }

 private:
  void RegisterPendingWriteDataFlush();
  // Sends the queue in order within the quota; true when nothing is left.
  bool WritePendingData();
  // Copies into the upper pipe's read target or hands to the upper pipe;
  // returns how many bytes were taken.
  size_t PassUp(std::span<uint8_t> bytes);
  uint64_t DownloadBudget() const;
  void DeliverBuffered();
  void Buffer(std::span<const uint8_t> bytes);

  ConnectionID key_;
  std::weak_ptr<Connection> link_;
  bool inputHeld_;
  PipeWriteQueue incoming_;
};

}  // namespace Relay
