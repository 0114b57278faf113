#include "net/LANDiscovery.h"

#include <utility>

#include "logging/Log.h"
#include "net/SyncPacket.h"
#include "net/util/SockAddr.h"

namespace {

SockAddr LanParsedAddress(const char* text) {
  SockAddr address = SockAddr::Parse(text);
  address.SetPort(LANDiscovery::kPort);
  return address;
}

}  // namespace

LANDiscovery& LANDiscovery::Instance() {
  static LANDiscovery instance;
  return instance;
}

void LANDiscovery::SayNoSockets(const char* what) {
  if (!saidNoSockets_.exchange(true)) {
    LogDebug(LogCategory::kPeerDiscovery,
             "LAN discovery: %s; no LAN sockets are opened and nothing is sent yet", what);
  }
}

void LANDiscovery::SetMode(uint32_t bits, bool start) {
  mode_.fetch_or(bits, std::memory_order_relaxed);
  // Without sockets there is nothing to open or close: start changes nothing.
  (void)start;
  SayNoSockets("mode bits kept");
}

void LANDiscovery::Record(const SyncPacket& packet, bool multicast) {
  SayNoSockets("packet recorded");
  std::lock_guard<std::mutex> guard(*sentMutex_);
  sent_.push_back(SentPacket{multicast, packet});
}

void LANDiscovery::SendMulticast(const SyncPacket& packet) {
  Record(packet, true);
}

void LANDiscovery::SendBroadcast(const SyncPacket& packet) {
  Record(packet, false);
}

std::vector<LANDiscovery::SentPacket> LANDiscovery::TakeSent() {
  std::lock_guard<std::mutex> guard(*sentMutex_);
  return std::exchange(sent_, {});
}

bool LANDiscovery::IsMulticastGroup(const SockAddr& address) {
  static const SockAddr group4 = LanParsedAddress("239.192.0.0");
  static const SockAddr group6 = LanParsedAddress("FF08::0F:5F:1C:6F");
  return address.CompareAddressBytes(group4) == 0 || address.CompareAddressBytes(group6) == 0;
}

bool LANDiscovery::IsBroadcastAddress(const SockAddr& address) {
  static const SockAddr broadcast = LanParsedAddress("255.255.255.255");
  return address.CompareAddressBytes(broadcast) == 0;
}
