/*
 * Sends a relay request as the first bytes of a fresh connection, ahead of the base pipe's
 * handling of the connected state, and builds that request's body in one helper shared with
 * BuildRelayRequest.
 */
#include "orx/EventsSocket.h"

#include <utility>

#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"

namespace {

constexpr size_t kLengthSize = 4;

BencEntity RelayRequest(const std::string& token, const PeerID& peer) {
  BencEntity request(BENC_DICT);
  BencodedDict& dict = request.AsDict();
  dict.InsertString("m", "fwdToEvents");
  dict.InsertString("peer", peer.ToHex());
  dict.InsertString("token", token);
  return request;
}

}  // namespace

EventsSocket::EventsSocket(ConnectionPool* pool, std::string token, const PeerID& peer)
    : DataPipe(pool), token_(std::move(token)), peer_(peer) {}

std::string EventsSocket::BuildRelayRequest(const std::string& token, const PeerID& peer) {
  const ByteVector bytes = Bencoding::Serialize(RelayRequest(token, peer));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

DataPipe::State EventsSocket::DataPipeOnState(DataPipe* reporter, State state,
                                              const DataPipeError& error) {
  // The frame goes down before the pipes above hear connected: nothing of
  // the upload (nor of its TLS handshake) can precede it.
  if (state == kConnected && GetState() == kInitial && GetLower() != nullptr) {
    PacketSpan frame = Bencoding::SerializeReserved(RelayRequest(token_, peer_), 128, kLengthSize);
    // The length is taken before the span is widened, so it counts the body alone: a 100-byte body
    // gets the prefix 100 and goes out as 104 bytes. Stepping data back uses the kLengthSize bytes
    // reserved in front, so the body need not be copied to make room.
    const size_t length = frame.length;
    frame.data -= kLengthSize;
    frame.length += kLengthSize;
    StoreBigEndian32(frame.data, static_cast<uint32_t>(length));
    Write(std::move(frame));
    Flush();
  }
  return DataPipe::DataPipeOnState(reporter, state, error);
}
