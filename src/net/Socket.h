#pragma once

#include <poll.h>

#include <cstdint>
#include <string>

#include "net/util/SockAddr.h"
#include "util/linux/SocketCalls.h"

// The owner of one socket descriptor under a socket-end pipe: creates it in
// the form every pool expects (non-blocking, close-on-exec, no SIGPIPE on
// sends), binds, listens, accepts, answers address queries, keeps the last
// error number for the pipe's error reports, sizes the kernel buffers, and
// carries the poll state through which the socket end and its pool's poll
// agree on what the socket waits for.
//
// Threads: one at a time, no lock: the thread that owns the socket's pipe
// (the pool's network thread once the pipe runs, the creating thread
// before).
class Socket {
 public:
  // Poll state bits.
  static constexpr uint32_t kConnectPending = 0x02;  // a non-blocking connect runs
  static constexpr uint32_t kListening = 0x04;       // readiness means "accept"
  static constexpr uint32_t kWritePending = 0x08;    // write again when writable
  static constexpr uint32_t kReadingNotStarted = 0x10;
  static constexpr uint32_t kDetached = 0x20;  // no readiness handled, entry not written

  // The descriptor an entry holds while its socket waits for nothing: poll
  // passes over a negative one, and the poll drops only entries of -1.
  static constexpr int kNotPolled = -2;

  // Wraps descriptor (or none, -1); poll state kReadingNotStarted.
  explicit Socket(int descriptor = -1) : descriptor_(descriptor) {}
  // Closes the descriptor it holds.
  virtual ~Socket();
  Socket(Socket&& other) noexcept;
  // Takes the other's poll state, entry and descriptor (closing its own);
  // the two last errors are swapped.
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The kind of socket for bind-failure reports ("tcp", "udp").
  virtual const char* TypeName() const = 0;
  // 0, or -1 with the last error set; a failure is noted with the core
  // manager, which keeps it when the port is the agent's listening port.
  virtual int32_t Bind(const SockAddr& address);

  // family is AF_INET or AF_INET6. Holding a descriptor already is a
  // non-fatal assertion. A descriptor that could not be made non-blocking
  // stays held (and closed with the object): false.
  bool Create(int32_t family, int32_t type, int32_t protocol);
  // SO_REUSEADDR (never SO_REUSEPORT: on Linux two agents would share the
  // port and split its connections), IPV6_V6ONLY for an IPv6 address, bind,
  // listen with a backlog of 10.
  bool BindAndListen(const SockAddr& address);
  // The accepted descriptor (non-blocking, close-on-exec) with the peer's
  // address, or -1 with the last error set.
  int32_t Accept(SockAddr& peer);

  // Without a descriptor, or when the system cannot say: the any-address of
  // the default family (port 0), or -1 for the port.
  SockAddr GetLocalAddress() const;
  int32_t GetLocalPort() const;
  // Logs "failed to getpeername(): %d" when unconnected.
  SockAddr GetPeerAddress() const;
  // The text of the last error; empty when there is none.
  std::string GetErrorText() const;
  int32_t GetLastError() const { return lastError_; }
  void SetLastError(int32_t error) { lastError_ = error; }
  int GetDescriptor() const { return descriptor_; }

  // Sets the buffer; true when the kernel granted at least size.
  bool SetBufferSize(int32_t size, SocketBuffer option);
  // Asks for wanted, stepping down by a tenth of it (1 below 20) to the size
  // the socket has; the size obtained. A shortfall is recorded
  // (SocketBufferStatus). Wanted 0 changes nothing.
  int32_t GrowBufferSize(int32_t wanted, SocketBuffer option, int32_t protocol);
  // Both buffers (a size of 0 leaves that one), each capped by what an
  // earlier socket of the protocol obtained unless ignoreLearnedCap; when the
  // kernel gave less than asked of both, what it gave is split between them
  // in the proportion asked.
  void SetBufferSizes(int32_t sendSize, int32_t receiveSize, int32_t protocol,
                      bool ignoreLearnedCap = false);

  uint32_t GetPollState() const { return pollState_; }
  // Sets or clears state bits and writes the interest mask into the entry.
  void AddPollState(uint32_t bits);
  void ClearPollState(uint32_t bits);
  // The socket's pollfd in its pool's poll: the descriptor (kNotPolled
  // while the mask is empty) and interest mask are written into it now and
  // on each state change.
  void SetPollEntry(pollfd* entry);
  // Writes the entry as {-1, 0, 0}, sets kDetached and forgets it.
  void ClearPollEntry();
  // Closes the descriptor now, before the object goes; kDetached is set.
  // Nothing without one.
  void CloseDescriptor();
  // POLLIN unless only reading-not-started of (listening,
  // reading-not-started) is set; POLLOUT while connecting or a write waits.
  short InterestMask() const;

 protected:
  // errno, kept as the last error.
  int32_t NoteError();

 private:
  void WritePollEntry();

  uint32_t pollState_ = kReadingNotStarted;
  pollfd* pollEntry_ = nullptr;
  int descriptor_ = -1;
  int32_t lastError_ = 0;
};
