#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net/util/SockAddr.h"

class TcpListenSocketPipe;

// One listening pipe per bind address, rebuilt when the addresses change.
// A listener that could not bind remembers its address's family: the next
// Update tries an address of that family first, so that a port search moves
// on from the family that failed.
//
// Threads: the core thread; the listeners are reached only by posting to
// their pools' network threads.
class TcpListenConnections {
 public:
  // Makes an unstarted listener for an address, or none (its pool is
  // paused).
  using Factory = std::function<TcpListenSocketPipe*(const SockAddr& address)>;

  // One listener and the address it listens on; an empty entry holds none.
  // Destroying a full entry tells its listener SE_NET_RESTART on its network
  // thread and releases it.
  class Pipe {
   public:
    Pipe() = default;
    ~Pipe();
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;

    // Releases the listener held (as the destructor does) and holds this
    // one.
    void Reset(TcpListenSocketPipe* pipe, const SockAddr& address);
    TcpListenSocketPipe* Get() const { return pipe_.get(); }
    const SockAddr& Address() const { return address_; }

   private:
    void Release();

    std::shared_ptr<TcpListenSocketPipe> pipe_;
    SockAddr address_;
  };

  TcpListenConnections() = default;
  ~TcpListenConnections() { Clear(); }
  TcpListenConnections(const TcpListenConnections&) = delete;
  TcpListenConnections& operator=(const TcpListenConnections&) = delete;

  // Listens on every address with listeners from factory. An address whose
  // family is disabled (SE_NET_PROTOCOL_DISABLED) or whose factory made none
  // is skipped; any other failure remembers the address's family and answers
  // false. A listener already running on the same address at the same place
  // is kept: a second one could not bind beside it.
  bool Update(const Factory& factory, const std::vector<SockAddr>& addresses);
  void Clear();

  const std::vector<Pipe>& Entries() const { return entries_; }

 private:
  enum class SetUp { kDone, kSkipped, kFailed };
  SetUp SetUpEntry(Pipe& entry, const Factory& factory, const SockAddr& address);

  std::vector<Pipe> entries_;
  uint8_t failedFamily_ = SockAddr::kFamilyNone;
  bool hasFailedFamily_ = false;
};
