#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/DataPipeMessageThread.h"
#include "net/NetSpeedTest.h"
#include "net/PipeConnection.h"

// The pipe of the speed test's virtual socket. The uploading side sends data
// packets of the agreed packet size (byte 0 is 0, bytes 1-4 the packet's id
// big-endian, then filler); the other side answers each with a 5-byte
// acknowledgement (1, the id). No length travels: both sides must use the
// same packet size. The socket only cuts the received stream into these
// packets and queues one item per packet for the test on the core thread;
// the payload is read into one buffer and never looked at.
//
// A header byte other than 0 or 1 means the two sides do not speak the same
// stream (or someone else speaks): the socket fails with
// SE_NET_STREAM_ERROR and reads nothing more.
//
// Threads: reading on the tunnel pool's network thread; the listener, sends
// and release on the config's thread (the core thread).
class NetSpeedTest::Socket final : public PipeConnection<NetSpeedTestNS::IncomingPacket> {
 public:
  // The accepting side's socket; the listener comes later (SetListener).
  Socket(ConnectionPool* pool, uint32_t packetSize, DataPipeMessageThreadConfig& config);
  // The opening side's socket.
  Socket(ConnectionPool* pool, ConnectionListener* listener, uint32_t packetSize,
         DataPipeMessageThreadConfig& config);
  ~Socket() override;

  // The owner's reference: releasing it closes the chain (DataPipe::Delete).
  static std::shared_ptr<Socket> Wrap(Socket* socket);

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;

  uint32_t GetPacketSize() const { return packetSize_; }

 private:
  void ResizeReceiveBuffer();
  SocketPipe::WriteContinue ReadHeader();
  void OnHeader(SocketPipe::WriteContinue* record);
  void OnDataPayload(SocketPipe::WriteContinue* record);
  void DeliverPacket(uint32_t type, uint32_t id);
  void FailStream(uint8_t type);

  const uint32_t packetSize_;
  std::vector<uint8_t> receiveBuffer_;
  bool failed_ = false;
};
