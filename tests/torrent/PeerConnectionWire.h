#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../support/TunnelFakes.h"
#include "core/PeerID.h"
#include "torrent/PeerWire.h"
#include "util/string/HexText.h"

// Bytes, frames and a wire end for the peer connection tests.

inline std::vector<uint8_t> ConnectionTestBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// head bytes of room followed by tail, sized once: no insert grows the
// vector past a header written into it.
template <class Bytes>
std::vector<uint8_t> ConnectionTestAfterHead(size_t head, const Bytes& tail) {
  std::vector<uint8_t> bytes(head + tail.size());
  std::copy(tail.begin(), tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
  return bytes;
}

// A version 2 login of the given dictionary text.
inline std::vector<uint8_t> ConnectionTestV2(const std::string& login) {
  std::vector<uint8_t> bytes = ConnectionTestAfterHead(PeerWire::kV2PrefixSize, login);
  PeerWire::WriteV2Prefix(bytes.data(), static_cast<uint32_t>(login.size()));
  return bytes;
}

// A frame of id with payload.
inline std::vector<uint8_t> ConnectionTestFrame(uint8_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes = ConnectionTestAfterHead(PeerWire::kFrameHeaderSize, payload);
  PeerWire::WriteFrameHeader(bytes.data(), id, static_cast<uint32_t>(payload.size()));
  return bytes;
}

// Big-endian 32-bit words.
inline std::vector<uint8_t> ConnectionTestWords(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

inline std::string ConnectionTestHex(const std::string& text) {
  return UpperHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A pointer as the log prints it.
inline std::string ConnectionTestPointer(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

inline PeerID ConnectionTestId(uint8_t fill, uint16_t tag) {
  uint8_t bytes[PeerID::kSize];
  std::fill(std::begin(bytes), std::end(bytes), fill);
  bytes[18] = static_cast<uint8_t>(tag >> 8);
  bytes[19] = static_cast<uint8_t>(tag);
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// A wire end whose written bytes, and the size of each write, outlive it:
// the chain goes when the connection releases its socket.
class ConnectionTestWire : public WireEnd {
 public:
  struct Record {
    std::vector<uint8_t> bytes;
    std::vector<size_t> writes;
  };
  ConnectionTestWire(ConnectionPool* pool, bool incoming, std::shared_ptr<Record> sent)
      : WireEnd(pool, incoming), sent_(std::move(sent)) {}
  bool Write(PacketSpan&& span) override {
    const PacketSpan taken = std::move(span);
    return Write(std::span<const uint8_t>(taken.data, taken.length));
  }
  bool Write(std::span<const uint8_t> bytes) override {
    if (!WireEnd::Write(bytes)) return false;
    sent_->bytes.insert(sent_->bytes.end(), bytes.begin(), bytes.end());
    sent_->writes.push_back(bytes.size());
    return true;
  }
  // The chain below fails, as a lost tunnel does.
  void Fail() { DataPipeOnState(nullptr, kError, DataPipeError(SE_NET_STREAM_ERROR)); }

 private:
  std::shared_ptr<Record> sent_;
};
