#pragma once

#include <cstdint>
#include <vector>

#include "net/util/SockAddr.h"

// The agent's own addresses, read from the interface table afresh on every
// call; nothing is kept. Families are SockAddr's codes. Any thread.

// The IPv4 bind address when set, else the IPv6 one as it comes.
SockAddr GetBindAddress();
// The bind address of the family when set; else the first address of that
// family on an interface that is not loopback; else ::.
SockAddr GetLocalAddress(uint8_t family);
// GetLocalAddress of IPv4 when set, else of IPv6.
SockAddr GetAnyLocalAddress();
// The local IPv4 address in host order; 0 when there is none.
uint32_t GetLocalIPv4();
// The netmask (host order) of the interface holding ipv4 (0: the local
// address); 255.255.255.0 when none does.
uint32_t GetNetmask(uint32_t ipv4);
// The first host of the local network of ipv4 (0: the local address), taken
// as the gateway.
uint32_t GuessGateway(uint32_t ipv4 = 0);
// Appends every interface address of the family, loopback included; false
// when the table cannot be read.
bool ListLocalAddresses(uint8_t family, std::vector<SockAddr>* addresses);
bool IsIPv6Installed();
// The hardware address of "en0" when there is one, else of the first
// interface by name whose 6-byte link address is not all zero. False, out
// untouched, when there is none.
bool GetMacAddress(uint8_t out[6]);
