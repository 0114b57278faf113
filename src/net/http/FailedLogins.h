#pragma once

#include <cstdint>

class SockAddr;

namespace HttpServer {

// Failed Basic logins, by client address, so that a password cannot be
// guessed at the speed of the network: each failure doubles, from 1 s up to
// kMaxDelayMs, the time the address waits before its credentials are looked
// at again, and its refusals are answered no sooner than that, one after
// the other. Credentials the address sends meanwhile are refused unchecked.
// A success forgets the address, and so does kForgetMs without a failure.
// The failures are logged as one line a minute an address, with their
// count.
//
// Threads: any; the table is under a lock of its own.
namespace FailedLogins {

constexpr uint64_t kFirstDelayMs = 1000;
constexpr uint64_t kMaxDelayMs = 4000;
constexpr uint64_t kForgetMs = 10 * 60 * 1000;

// Whether remote waits still: its credentials are not to be checked.
bool IsWaiting(const SockAddr& remote, uint64_t nowMs);
// One more failure of remote, logged as the table says; the time its answer
// waits, in milliseconds from nowMs.
uint64_t Fail(const SockAddr& remote, uint64_t nowMs);
void Succeed(const SockAddr& remote);

}  // namespace FailedLogins

}  // namespace HttpServer
