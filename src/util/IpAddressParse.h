#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Numeric IPv4 and IPv6 addresses read from text (settings, peer lists,
// tracker answers). Reentrant; any thread.

using IPv6Bytes = std::array<uint8_t, 16>;

// Exactly four dot-separated parts, each one or more decimal digits worth 0 to
// 255 (leading zeros allowed), and nothing after the fourth. The value has the
// first part in its top byte. On failure all 32 bits are set and ok (when
// given) is false, which tells a failure from 255.255.255.255.
uint32_t ParseIPv4(const char* text, bool* ok = nullptr);
uint32_t ParseIPv4(size_t length, const char* text, bool* ok = nullptr);

// A textual IPv6 address (inet_pton), optionally followed by "%" and a zone
// (an interface name or number), which is accepted and left out of the result.
// The address before the zone may be at most 63 characters. The 16 bytes in
// network order; 16 zero bytes with ok false on failure.
IPv6Bytes ParseIPv6(const char* text, bool* ok = nullptr);
IPv6Bytes ParseIPv6(size_t length, const char* text, bool* ok = nullptr);
