#pragma once

#include <sys/types.h>
#include <cstdint>

#include <optional>
#include <string>

class SockAddr;

namespace HttpServer {

// Failed Basic logins, by party: on this machine the user whose process
// holds the calling socket (the kernel's owner, whatever loopback address it
// calls from), else the client's address block (an IPv4 address, an IPv6
// /64, the loopback range as one when its owner cannot be found), so that a
// password cannot be guessed at the speed of the network nor by turning
// through addresses, and one local user's guesses slow only that user: each
// failure doubles, from 1 s up to kMaxDelayMs, the time before which the
// party's next login is refused unchecked. Nothing waits for that time: the
// refusals are answered at once and hold no connection. A success forgets
// the party, and so does kForgetMs without a failure. The failures are
// logged as one line a minute a party, with their count, and all parties'
// lines as a few a second, each with the count of the failures whose lines
// were held back since the last. The table holds at most kMaxBlocks
// parties; past that, new parties of other machines that fail share one
// bucket, slowed as one party is, so that turning through more parties
// than the table holds gains at most one unslowed guess each.
// The bucket holds a party only once it has failed there (until it logs in
// or the bucket is forgotten): a newcomer that has never guessed wrong is
// checked; a user of this machine always keeps its own.
//
// Threads: any; the table is under a lock of its own.
namespace FailedLogins {

constexpr uint64_t kFirstDelayMs = 1000;
constexpr uint64_t kMaxDelayMs = 4000;
constexpr uint64_t kForgetMs = 10 * 60 * 1000;
constexpr size_t kMaxBlocks = 4096;

// The block an address counts in, as text.
std::string BlockOf(const SockAddr& remote);
// The party of a client at remote whose socket, on this machine, the user
// machineUser holds (none: another machine, or not found): "user <uid>",
// else BlockOf(remote).
std::string PartyOf(const SockAddr& remote, std::optional<uid_t> machineUser);
// Whether the party waits still: its logins are refused unchecked.
bool IsWaiting(const std::string& party, uint64_t nowMs);
// One more failure of the party (of a client at remote, for the line),
// logged as the table says.
void Fail(const std::string& party, const SockAddr& remote, uint64_t nowMs);
void Succeed(const std::string& party);

}  // namespace FailedLogins

}  // namespace HttpServer
