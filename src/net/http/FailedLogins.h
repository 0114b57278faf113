#pragma once

#include <cstdint>
#include <string>

class SockAddr;

namespace HttpServer {

// Failed Basic logins, by the client's address block (an IPv4 address, an
// IPv6 /64, the whole loopback range as one), so that a password cannot be
// guessed at the speed of the network nor by turning through addresses:
// each failure doubles, from 1 s up to kMaxDelayMs, the time before which
// the block's next login is refused unchecked. Nothing waits for that time:
// the refusals are answered at once and hold no connection. A success
// forgets the block, and so does kForgetMs without a failure. The failures
// are logged as one line a minute a block, with their count. The table
// holds at most kMaxBlocks blocks; past that the one failed longest ago
// goes.
//
// Threads: any; the table is under a lock of its own.
namespace FailedLogins {

constexpr uint64_t kFirstDelayMs = 1000;
constexpr uint64_t kMaxDelayMs = 4000;
constexpr uint64_t kForgetMs = 10 * 60 * 1000;
constexpr size_t kMaxBlocks = 4096;

// The block an address counts in, as text.
std::string BlockOf(const SockAddr& remote);
// Whether remote's block waits still: its logins are refused unchecked.
bool IsWaiting(const SockAddr& remote, uint64_t nowMs);
// One more failure of remote's block, logged as the table says.
void Fail(const SockAddr& remote, uint64_t nowMs);
void Succeed(const SockAddr& remote);

}  // namespace FailedLogins

}  // namespace HttpServer
