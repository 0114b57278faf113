#pragma once

class SockAddr;

namespace Net {

// Whether the network layer may connect to address now: a LAN address
// (SockAddr::IsLocal, the in-process kind too) only while
// net.allow_lan_connections is on; an IPv4 or IPv6 address only while its
// protocol is not disabled (NetworkInterfaces::IsProtocolDisabled). Any
// thread.
bool CanUseAddress(const SockAddr& address);

}  // namespace Net
