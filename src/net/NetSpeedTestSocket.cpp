/*
 * Cuts the incoming stream into packets with a chain of fixed-length reads. Each step returns a
 * span to fill and the method to call afterwards: OnHeader looks at the type and asks for either a
 * payload or the next header, and OnDataPayload leads back to a header. Packets share one receive
 * buffer, and failed_ ends the chain for good.
 */
#include "net/NetSpeedTestSocket.h"

#include <string>

#include "logging/Log.h"
#include "util/BigEndian.h"

NetSpeedTest::Socket::Socket(ConnectionPool* pool, uint32_t packetSize,
                             DataPipeMessageThreadConfig& config)
    : PipeConnection(pool, true, config), packetSize_(packetSize) {
  ResizeReceiveBuffer();
}

NetSpeedTest::Socket::Socket(ConnectionPool* pool, ConnectionListener* listener,
                             uint32_t packetSize, DataPipeMessageThreadConfig& config)
    : PipeConnection(pool, false, config), packetSize_(packetSize) {
  ResizeReceiveBuffer();
  SetListener(listener);
}

NetSpeedTest::Socket::~Socket() = default;

// Wrap a given socket only once: a second call would create an independent owner that deletes it
// again.
std::shared_ptr<NetSpeedTest::Socket> NetSpeedTest::Socket::Wrap(Socket* socket) {
  return std::shared_ptr<Socket>(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
}

void NetSpeedTest::Socket::ResizeReceiveBuffer() {
  // The test refuses smaller sizes before it builds a socket.
  if (packetSize_ < NetSpeedTestNS::kHeaderSize) ASSERT_FATAL();
  // The size is const and the buffer is not resized later, so the spans handed out for reading
  // stay valid.
  receiveBuffer_.resize(packetSize_);
}

void NetSpeedTest::Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                               SocketPipe::WriteContinue* next) {
  if (failed_) {
    *received = std::span<uint8_t>();
    return;
  }
  *next = ReadHeader();
}

SocketPipe::WriteContinue NetSpeedTest::Socket::ReadHeader() {
  return SocketPipe::WriteContinue::Calling<Socket, &Socket::OnHeader>(
      std::span<uint8_t>(receiveBuffer_.data(), NetSpeedTestNS::kHeaderSize), this);
}

void NetSpeedTest::Socket::OnHeader(SocketPipe::WriteContinue* record) {
  const uint8_t type = receiveBuffer_[0];
  // Header bytes 0, 0, 0, 1, 2 are a data packet with id 258.
  const uint32_t id = LoadBigEndian32(receiveBuffer_.data() + 1);
  if (type == NetSpeedTestNS::kAckPacket) {
    DeliverPacket(NetSpeedTestNS::kAckPacket, id);
    *record = ReadHeader();
    return;
  }
  if (type != NetSpeedTestNS::kDataPacket) {
    *record = SocketPipe::WriteContinue();
    FailStream(type);
    return;
  }
  // A packet of exactly 5 bytes is all header, so it is delivered here instead of asking for a
  // payload of zero bytes.
  if (packetSize_ == NetSpeedTestNS::kHeaderSize) {
    DeliverPacket(NetSpeedTestNS::kDataPacket, id);
    *record = ReadHeader();
    return;
  }
  *record = SocketPipe::WriteContinue::Calling<Socket, &Socket::OnDataPayload>(
      std::span<uint8_t>(receiveBuffer_.data() + NetSpeedTestNS::kHeaderSize,
                         packetSize_ - NetSpeedTestNS::kHeaderSize),
      this);
}

void NetSpeedTest::Socket::OnDataPayload(SocketPipe::WriteContinue* record) {
  // A data packet is reported only after its whole payload has arrived. The payload was placed
  // behind the header, so the id can still be read from bytes 1 to 4.
  DeliverPacket(NetSpeedTestNS::kDataPacket, LoadBigEndian32(receiveBuffer_.data() + 1));
  *record = ReadHeader();
}

void NetSpeedTest::Socket::DeliverPacket(uint32_t type, uint32_t id) {
  ProcessIncomingData(NetSpeedTestNS::IncomingPacket{type, id});
}

void NetSpeedTest::Socket::FailStream(uint8_t type) {
  // Set before the error is raised, so that a later DataPipeOnDataStart finds the stream already
  // failed.
  failed_ = true;
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "NetSpeedTest::Socket",
                                             "unknown packet type " + std::to_string(type)));
}
