#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "logging/LogThrottle.h"
#include "net/util/SockAddr.h"

// Admits connections accepted on one kind of listener (the peer port, the
// relay port). A connection counts as pending from its accept until its
// first protocol exchange is done (EndHandshake) or it goes; pending ones are
// capped per source address and in total, so that silent connects from a few
// addresses can neither hold the agent's descriptors nor keep a real peer
// out. Besides, the connections of both kinds together stay under the
// process's file limit less a reserve kept for the folders' files, databases
// and state. A connection refused here is closed at once by the listener.
//
// Threads: any thread; the counts are under mutex_ (the open count is
// process-wide and atomic).
class IncomingAdmission {
 public:
  struct Limits {
    size_t pendingPerAddress;
    size_t pendingTotal;
  };
  // What a silent connection may take before its first bytes.
  static constexpr int64_t kFirstBytesSeconds = 5;
  // The descriptors that accepted connections leave free: a quarter of the
  // limit, never under kMinReserve.
  static constexpr int64_t kMinReserve = 256;

  // Held by an accepted connection for its life.
  class Ticket {
   public:
    Ticket(IncomingAdmission* owner, const SockAddr& source);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The handshake is done: the connection stops counting as pending.
    void EndHandshake();

   private:
    IncomingAdmission* const owner_;
    const SockAddr source_;
    bool pending_ = true;
  };

  IncomingAdmission(const char* name, Limits limits);
  IncomingAdmission(const IncomingAdmission&) = delete;
  IncomingAdmission& operator=(const IncomingAdmission&) = delete;

  // The peer port's and the relay port's admissions.
  static IncomingAdmission& ForPeers();
  static IncomingAdmission& ForRelay();

  // A ticket for a connection from source, or null (with one rate-limited
  // line for each reason) when a cap is reached.
  std::unique_ptr<Ticket> Admit(const SockAddr& source);

  size_t Pending() const;
  size_t PendingFrom(const SockAddr& source) const;
  // Admitted connections open in the process, of both kinds.
  static int64_t OpenAccepted();
  // The most of them that the file limit allows.
  static int64_t OpenAcceptedBound();

 private:
  static SockAddr SourceKey(const SockAddr& source);
  void Release(const SockAddr& source);

  const char* const name_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<SockAddr, size_t> pendingBySource_;  // under mutex_
  size_t pending_ = 0;                          // under mutex_
  LogThrottle perAddressLine_;
  LogThrottle totalLine_;
  LogThrottle descriptorLine_;
};
