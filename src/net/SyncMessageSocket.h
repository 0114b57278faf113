#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net/BencReplySampler.h"
#include "net/DataPipePktReader.h"
#include "net/PktReadWithBE32Len.h"

// The top pipe of a connection that carries whole messages, each framed by a
// 4-byte big-endian length (tracker and console connections). It hands each
// received message to its owner on the core thread, frames what the owner
// sends, guards the connection with an inactivity time-out and reports
// connection and failure. The message bytes are the owner's.
//
// Threads: construction, Send, ClearTimeoutMT, CloseMT and every listener
// call on the core thread; start, receiving and the time-out on the pool's
// network thread.
class alignas(64) SyncMessageSocket : public DataPipePktReader<ByteVectorArenaAdapter>,
                                      public PktReadWithBE32Len<SyncMessageSocket> {
 public:
  // The owner; core thread.
  class Listener {
   public:
    virtual void OnSocketConnected(SyncMessageSocket* socket) = 0;
    virtual void OnSocketMessage(SyncMessageSocket* socket, ByteVectorArenaAdapter&& message) = 0;
    // The chain failed, is closing or closed: up to three calls unless the
    // owner closes the socket at the first.
    virtual void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) = 0;

   protected:
    ~Listener() = default;
  };

  SyncMessageSocket(ConnectionPool* pool, Listener* listener, int64_t timeoutSeconds,
                    DataPipeMessageThreadConfig& config = DataPipeMessageThreadConfig::Default());

  // Starts the chain and arms the inactivity time-out.
  void StartNT() override;
  // Owners that have heard the connection is up turn the time-out off.
  void ClearTimeoutMT() { ResetTimeoutMT(); }
  // Frames and queues one message: its length goes into the room in front of
  // it when there are 4 bytes, else into a span of its own.
  void Send(PacketSpan&& message);
  // The listener is cleared first: nothing reaches it afterwards.
  void CloseMT(DataPipe* upper) override;
  // The core clock's second of the last Send (0 before).
  int64_t LastSendTime() const { return lastSend_; }
  // Before the start: a frame above bytes, whatever its length, is read as
  // it streams in, and reaches the owner as a bencoded dictionary of at most
  // bytes, its list of peers a sample (BencReplySampler), with the cut mark
  // set (0: max_packet_size refuses longer frames whole).
  void SetFrameCut(uint64_t bytes) { frameCut_ = bytes; }

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  // A message above max_packet_size MiB breaks the stream, unless the
  // socket cuts frames.
  bool AcceptFrameLength(uint32_t length);
  uint32_t FrameBytesKept(uint32_t length);
  void FrameSkipped(std::span<const uint8_t> bytes);
  void FrameCutEnded(ByteVectorArenaAdapter& packet);

 protected:
  bool OnPacketMT(ByteVectorArenaAdapter& message) override;
  void OnStateMT(State state, const DataPipeError& error) override;

 private:
  Listener* listener_;
  int64_t timeout_;
  int64_t lastSend_ = 0;
  uint64_t frameCut_ = 0;
  std::optional<BencReplySampler> sampler_;
};
