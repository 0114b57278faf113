#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/util/SockAddr.h"

class UdpSocket;

namespace Quota {
class Entry;
}

// A batch receive's buffers: each message's name area holds the source
// (kUdpBatchNameSize bytes) and is followed by the area that gets the
// datagram's destination address (system form, with the socket's port).
inline constexpr size_t kUdpBatchNameSize = 128;
inline constexpr size_t kUdpBatchDestinationOffset = 128;

// The sleep after the k-th failed wait for readability (k from 0), in
// microseconds: 1 s plus a logistic step of up to about 118 s, the full step
// from the 31st failure on.
int64_t UdpPollBackoffMicroseconds(uint32_t failures);
// The step table's entry j (0 to 99): floor(20000 / (1 + e^(-(j - 50) / 10))).
uint32_t UdpPollBackoffStep(size_t j);

// One datagram to destination on socket (none: 0), as the older uTP stacks
// send: refused with EAGAIN when upload is given and its allowances together
// are smaller than length, and charged to it when sent. Bit 2 of flags asks
// for no fragmentation around this send only. -1 with errno on failure.
ssize_t UdpSendWithAllowance(UdpSocket* socket, const SockAddr& destination, const void* data,
                             uint32_t length, int flags, Quota::Entry* upload);

// The socket operations of one UDP manager's sockets as the uTP3 worker
// threads use them: wait until a socket is readable, receive a batch, send a
// batch, and wake every waiting reader. Each system error has a fixed
// reaction; one the tables do not know drops that datagram (a send) or ends
// the batch (a receive), logged at most once a second, since peers' addresses
// and the network's state come from outside. A received datagram cut to its
// buffer is dropped, and logged at most once a second with the number lost
// since the last such line.
//
// Threads: socket i is waited on and read by one socket-read thread and
// written by one send thread; WakeReaders from any thread. Made and
// destroyed while no worker thread runs.
class UdpSocketIo {
 public:
  using Sleeper = void (*)(int64_t microseconds);

  // sockets stay the caller's: the worker sockets, then the extra ones.
  explicit UdpSocketIo(const std::vector<UdpSocket*>& sockets);
  ~UdpSocketIo();
  UdpSocketIo(const UdpSocketIo&) = delete;
  UdpSocketIo& operator=(const UdpSocketIo&) = delete;

  size_t Count() const { return readers_.size(); }
  UdpSocket* GetSocket(size_t index) const;

  // Blocks until socket index is readable or a reader is woken; false after
  // a failed poll (logged, slept per the back-off). An interrupted poll is
  // retried at once; a good wait resets the back-off.
  bool WaitReadable(size_t index);
  // Fills batch entries in order: data through each entry's first I/O
  // vector, the source in its name area, the destination after it, the
  // length in msg_len. The number filled.
  size_t ReceiveBatch(size_t index, mmsghdr* batch, size_t count);
  // Sends each entry (all its I/O vectors) to its own name; the number
  // handled (sent or dropped) before a stop, or count.
  size_t SendBatch(size_t index, mmsghdr* batch, size_t count);
  // Blocks until socket index has room for a datagram, at most timeoutMs; a
  // failed or interrupted poll returns at once.
  void WaitWritable(size_t index, int timeoutMs);
  // One byte to every reader's wake pipe.
  void WakeReaders();

  // The process-wide copy of net.enable_mmsg: batches go through recvmmsg
  // and sendmmsg, with the same reaction to each entry's error. A kernel
  // without them (ENOSYS) has that socket's batches sent and received one by
  // one. Where the kernel segments UDP itself (UDP_SEGMENT), a run of
  // datagrams to one destination of one length (the last may be shorter) goes
  // as one message it cuts; a socket whose message it refuses sends each
  // datagram on its own from then on. Where the kernel coalesces (UDP_GRO,
  // asked for while batches are on), a run arrives as one message and is cut
  // back into its datagrams here, in order, with the run's addresses.
  static void SetMmsgEnabled(bool enabled);
  static bool IsMmsgEnabled();
  // null restores the real sleep.
  static void SetSleeperForTesting(Sleeper sleeper);
  // The failed waits counted since the last good one.
  static uint32_t PollFailures();

 private:
  struct alignas(64) Reader {
    UdpSocket* socket = nullptr;
    int descriptor = -1;
    uint16_t port = 0;
    int wake[2] = {-1, -1};
    pollfd entries[2] = {};
    // Control room of a recvmmsg batch, grown to the largest batch seen.
    std::vector<uint8_t> control;
    // Whether the kernel has recvmmsg (the socket-read thread's) and
    // sendmmsg (the send thread's), and segments what the send thread joins.
    bool receiveBatches = true;
    bool sendBatches = true;
    bool segments = false;
    // Whether the kernel hands this socket runs of equal datagrams as one
    // (UDP_GRO). One read takes up to kRunSlots messages, each a run or a
    // single datagram, into slots of the largest run's size; they are handed
    // out in order, from runFirst up to runCount, what a batch has no room
    // for at the next call.
    static constexpr size_t kRunSlots = 8;
    struct Run {
      // Its bytes read, its datagram size, what is handed out already.
      size_t length = 0;
      size_t segment = 0;
      size_t offset = 0;
      // An empty datagram not yet handed out.
      bool empty = false;
      sockaddr_storage source{};
      socklen_t sourceLength = 0;
      sockaddr_storage destination{};
    };
    bool coalesces = false;
    std::unique_ptr<uint8_t[]> runBytes;
    Run runs[kRunSlots] = {};
    size_t runFirst = 0;
    size_t runCount = 0;
    // The messages of one segmented send: entries joined, their vectors, the
    // segment size of each, and how many entries each carries.
    std::vector<mmsghdr> joined;
    std::vector<iovec> joinedVectors;
    std::vector<uint8_t> joinedControl;
    std::vector<size_t> joinedCounts;
  };

  // Lays out reader.joined from the batch's first entries; the number of
  // messages, each naming the count of entries it carries.
  size_t JoinSegments(Reader& reader, mmsghdr* batch, size_t count);

  size_t ReceiveOneByOne(Reader& reader, mmsghdr* batch, size_t count);
  size_t ReceiveMultiple(Reader& reader, mmsghdr* batch, size_t count);
  // ReceiveMultiple for a socket that coalesces: each run is cut back into
  // its datagrams, what the batch has no room for waits for the next call.
  size_t ReceiveRuns(Reader& reader, mmsghdr* batch, size_t count);
  // Hands out the waiting runs' datagrams into the batch; the number filled.
  static size_t HandOutRuns(Reader& reader, mmsghdr* batch, size_t count);
  // Whether a run read has datagrams not yet handed out.
  static bool HasRunLeft(const Reader& reader);
  // Reads one datagram a read again, as without recvmmsg.
  static void StopCoalescing(Reader& reader);
  size_t SendOneByOne(Reader& reader, mmsghdr* batch, size_t count);
  size_t SendMultiple(Reader& reader, mmsghdr* batch, size_t count);

  std::vector<std::unique_ptr<Reader>> readers_;
};
