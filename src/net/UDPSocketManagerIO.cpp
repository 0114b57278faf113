#include "net/UDPSocketManagerIO.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/UdpSocket.h"
#include "util/QuotaEntry.h"
#include "util/TimeBase.h"
#include "util/linux/SocketCalls.h"
#include "util/posix/PollCalls.h"

namespace {

constexpr int64_t kBackoffBaseUs = 1000000;
// Microseconds per step of the table: its last entry gives about 118 s.
constexpr int64_t kBackoffUsPerStep = 5950;
constexpr uint32_t kBackoffIndexStep = 33333;
constexpr size_t kBackoffSteps = 100;
constexpr size_t kWakeReadBytes = 16;
// The kernel's bounds on one segmented send: its segment count, and the
// whole within one IP packet's length with both families' headers.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65535 - 8 - 40;
// The largest run the kernel hands a coalescing socket as one datagram.
constexpr size_t kMaxRunBytes = 65535;

const char* const kUdpOversizeLine =
    "UDP: ATTN: lost packet larger than net.utp3.max_packet_size_with_headers, consider changing "
    "limit";

std::atomic<bool> gUdpMmsgEnabled{true};
std::atomic<uint32_t> gUdpPollFailures{0};
std::atomic<UdpSocketIo::Sleeper> gUdpSleeper{nullptr};
std::atomic<int64_t> gUdpUnexpectedLogSecond{0};
// Datagrams cut on receipt: all of them, and as many when the last line
// about them was written, at that second.
std::atomic<uint64_t> gUdpCutDatagrams{0};
std::atomic<uint64_t> gUdpCutLogged{0};
std::atomic<int64_t> gUdpCutLogSecond{0};

void UdpSleepMicroseconds(int64_t microseconds) {
  if (UdpSocketIo::Sleeper sleeper = gUdpSleeper.load(); sleeper != nullptr) {
    sleeper(microseconds);
    return;
  }
  timespec left{static_cast<time_t>(microseconds / 1000000),
                static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// An error of one datagram the tables do not know, or a destination the
// kernel refuses: logged once a second at most, since a flood of them must
// not flood the log.
void LogUnexpectedUdpError(CheckedFormat<int> format, int error) {
  const int64_t now = GetMonotonicSeconds();
  int64_t last = gUdpUnexpectedLogSecond.load();
  if (last == now || !gUdpUnexpectedLogSecond.compare_exchange_strong(last, now)) return;
  log_call::Message(LogCategory::kNetwork, format.text(), error);
}

// A received datagram longer than its buffer. Anyone can send them, so the
// line is written once a second at most, with how many went since the last.
void NoteCutDatagram() {
  const uint64_t total = gUdpCutDatagrams.fetch_add(1) + 1;
  const int64_t now = GetMonotonicSeconds();
  int64_t last = gUdpCutLogSecond.load();
  if (last == now || !gUdpCutLogSecond.compare_exchange_strong(last, now)) return;
  const uint64_t lost = total - gUdpCutLogged.exchange(total);
  LogMessage(LogCategory::kNetwork, "%s (%t lost since the last such line)", kUdpOversizeLine,
             lost);
}

enum class UdpSendReaction { kStop, kDrop, kRefused, kStopLogged, kOversize, kUnexpected };

UdpSendReaction SendReaction(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ENOBUFS:
      return UdpSendReaction::kStop;
    case EPERM:
    case ENXIO:
    case EPIPE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return UdpSendReaction::kDrop;
    // A destination the kernel refuses (port 0, which a forged source can
    // name): that datagram would fail at every retry, so it alone is lost.
    case EINVAL:
      return UdpSendReaction::kRefused;
    case EBADF:
    case ENOTSOCK:
      return UdpSendReaction::kStopLogged;
    case EMSGSIZE:
      return UdpSendReaction::kOversize;
    default:
      return UdpSendReaction::kUnexpected;
  }
}

// Whether the batch goes on after entry's failure with error.
bool ContinueAfterSendError(int error) {
  switch (SendReaction(error)) {
    case UdpSendReaction::kStop:
      return false;
    case UdpSendReaction::kDrop:
      return true;
    case UdpSendReaction::kRefused:
      LogUnexpectedUdpError("UDP: sendmsg failed %d", error);
      return true;
    case UdpSendReaction::kStopLogged:
      LogMessage(LogCategory::kNetwork, "UDP: sendmsg failed %d", error);
      return false;
    case UdpSendReaction::kOversize:
      LogMessage(LogCategory::kNetwork, "%s", kUdpOversizeLine);
      return true;
    case UdpSendReaction::kUnexpected:
      LogUnexpectedUdpError("UDP: sendmsg unexpected error %d", error);
      return true;
  }
  return true;
}

// Errors by which the kernel refuses a segmented message as such (a device
// that cannot check-sum it, a segment beyond the path); its datagrams then go
// one by one, and those that fail again take their own reactions.
bool SegmentsRefused(int error) {
  return error == EIO || error == EINVAL || error == EMSGSIZE || error == ENOPROTOOPT ||
         error == EOPNOTSUPP;
}

size_t EntryBytes(const msghdr& header) {
  size_t total = 0;
  for (size_t i = 0; i < header.msg_iovlen; ++i) total += header.msg_iov[i].iov_len;
  return total;
}

bool SameDestination(const msghdr& a, const msghdr& b) {
  return a.msg_namelen == b.msg_namelen &&
         (a.msg_name == b.msg_name || std::memcmp(a.msg_name, b.msg_name, a.msg_namelen) == 0);
}

enum class UdpReceiveReaction { kRetry, kStop, kOversize };

UdpReceiveReaction ReceiveReaction(int error) {
  switch (error) {
    case EINTR:
    case ECONNREFUSED:
      return UdpReceiveReaction::kRetry;
    case EMSGSIZE:
      NoteCutDatagram();
      return UdpReceiveReaction::kOversize;
    case EAGAIN:
      return UdpReceiveReaction::kStop;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      LogMessage(LogCategory::kNetwork, "UDP: recv failed %d", error);
      return UdpReceiveReaction::kStop;
    default:
      // Ends the batch: the next wait tells whether the socket still works.
      LogUnexpectedUdpError("UDP: recvmsg unexpected error %d", error);
      return UdpReceiveReaction::kStop;
  }
}

sockaddr_storage& BatchSource(mmsghdr& entry) {
  return *static_cast<sockaddr_storage*>(entry.msg_hdr.msg_name);
}

sockaddr_storage& BatchDestination(mmsghdr& entry) {
  return *reinterpret_cast<sockaddr_storage*>(static_cast<uint8_t*>(entry.msg_hdr.msg_name) +
                                              kUdpBatchDestinationOffset);
}

// Around a send that must not be fragmented: the family's option on, then
// back to what it was (IPv4's default is "want", not off).
class UdpNoFragmentScope {
 public:
  UdpNoFragmentScope(int descriptor, bool ipv6, bool active)
      : descriptor_(descriptor), active_(active) {
    if (!active_) return;
    level_ = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    name_ = ipv6 ? IPV6_DONTFRAG : IP_MTU_DISCOVER;
    previous_ = ipv6 ? 0 : IP_PMTUDISC_WANT;
    SocketCalls& calls = GetSocketCalls();
    int value = 0;
    if (calls.GetIntOption(descriptor_, level_, name_, &value) == 0) previous_ = value;
    calls.SetIntOption(descriptor_, level_, name_, ipv6 ? 1 : IP_PMTUDISC_DO);
  }
  ~UdpNoFragmentScope() {
    if (!active_) return;
    const int saved = errno;
    GetSocketCalls().SetIntOption(descriptor_, level_, name_, previous_);
    errno = saved;
  }
  UdpNoFragmentScope(const UdpNoFragmentScope&) = delete;
  UdpNoFragmentScope& operator=(const UdpNoFragmentScope&) = delete;

 private:
  const int descriptor_;
  const bool active_;
  int level_ = 0;
  int name_ = 0;
  int previous_ = 0;
};

}  // namespace

uint32_t UdpPollBackoffStep(size_t j) {
  const double x = (static_cast<double>(j) - 50.0) / 10.0;
  return static_cast<uint32_t>(std::floor(20000.0 / (1.0 + std::exp(-x))));
}

int64_t UdpPollBackoffMicroseconds(uint32_t failures) {
  const uint64_t scaled = static_cast<uint64_t>(failures) * kBackoffIndexStep / 10000;
  const size_t j = static_cast<size_t>(std::min<uint64_t>(scaled, kBackoffSteps - 1));
  return kBackoffBaseUs + static_cast<int64_t>(UdpPollBackoffStep(j)) * kBackoffUsPerStep;
}

ssize_t UdpSendWithAllowance(UdpSocket* socket, const SockAddr& destination, const void* data,
                             uint32_t length, int flags, Quota::Entry* upload) {
  if (socket == nullptr) return 0;
  if (upload != nullptr && upload->Available() < length) {
    errno = EAGAIN;
    return -1;
  }
  ssize_t sent;
  {
    const bool ipv6 = socket->LocalAddress().GetFamily() == SockAddr::kFamilyIPv6;
    UdpNoFragmentScope noFragment(socket->GetDescriptor(), ipv6, (flags & 2) != 0);
    sent = socket->SendTo(destination, data, length, 0);
  }
  if (sent < 0) {
    if (errno == EINVAL) ASSERT_FAILED();
    return sent;
  }
  if (upload != nullptr) upload->Consume(length);
  return sent;
}

UdpSocketIo::UdpSocketIo(const std::vector<UdpSocket*>& sockets) {
  readers_.reserve(sockets.size());
  for (UdpSocket* socket : sockets) {
    auto reader = std::make_unique<Reader>();
    reader->socket = socket;
    reader->descriptor = socket->GetDescriptor();
    reader->port = socket->LocalAddress().GetPort();
    if (!OpenNonBlockingPipe(reader->wake)) {
      LogMessage(LogCategory::kNetwork, "UDP: pipe() failed %d", errno);
      reader->wake[0] = reader->wake[1] = -1;
    }
    int segmentSize = 0;
    // Only a kernel that knows the option honours its message: an older one
    // would send the joined datagrams as one.
    reader->segments =
        GetSocketCalls().GetIntOption(reader->descriptor, SOL_UDP, UDP_SEGMENT, &segmentSize) == 0;
    // A run of a peer's equal datagrams then crosses the receive path as one:
    // on loopback the kernel no longer cuts each segmented send apart again.
    // Runs are read by recvmmsg: without it every read stays one datagram.
    reader->coalesces = IsMmsgEnabled() &&
                        GetSocketCalls().SetIntOption(reader->descriptor, SOL_UDP, UDP_GRO, 1) == 0;
    // Left unwritten: pages the kernel never fills stay unused.
    if (reader->coalesces)
      reader->runBytes =
          std::make_unique_for_overwrite<uint8_t[]>(Reader::kRunSlots * kMaxRunBytes);
    reader->entries[0] = pollfd{reader->descriptor, POLLIN, 0};
    reader->entries[1] = pollfd{reader->wake[0], POLLIN, 0};
    readers_.push_back(std::move(reader));
  }
}

UdpSocketIo::~UdpSocketIo() {
  for (const std::unique_ptr<Reader>& reader : readers_) {
    // Whoever reads the socket next expects one datagram a read.
    if (reader->coalesces) GetSocketCalls().SetIntOption(reader->descriptor, SOL_UDP, UDP_GRO, 0);
    for (int end : reader->wake) {
      if (end >= 0) CloseDescriptor(end);
    }
  }
}

UdpSocket* UdpSocketIo::GetSocket(size_t index) const {
  return index < readers_.size() ? readers_[index]->socket : nullptr;
}

bool UdpSocketIo::WaitReadable(size_t index) {
  if (index >= readers_.size()) return false;
  Reader& reader = *readers_[index];
  // A run's datagrams not yet handed out are there to read.
  if (HasRunLeft(reader)) return true;
  for (;;) {
    reader.entries[0].revents = 0;
    reader.entries[1].revents = 0;
    const int ready = GetSocketCalls().Poll(reader.entries, 2, -1);
    if (ready >= 0) {
      gUdpPollFailures.store(0);
      if ((reader.entries[1].revents & POLLIN) != 0) DiscardBytes(reader.wake[0], kWakeReadBytes);
      return true;
    }
    const int error = errno;
    // A signal (a settings reload's SIGHUP) is no failure of the socket.
    if (error == EINTR) continue;
    LogMessage(LogCategory::kNetwork, "UDP: poll() failed %d", error);
    uint32_t failures = gUdpPollFailures.load();
    const int64_t sleep = UdpPollBackoffMicroseconds(failures);
    // Counting stops once the table's last step is reached.
    while (static_cast<uint64_t>(failures) * kBackoffIndexStep <= 999999 &&
           !gUdpPollFailures.compare_exchange_weak(failures, failures + 1)) {
    }
    UdpSleepMicroseconds(sleep);
    return false;
  }
}

size_t UdpSocketIo::ReceiveBatch(size_t index, mmsghdr* batch, size_t count) {
  if (index >= readers_.size() || count == 0) return 0;
  Reader& reader = *readers_[index];
  // What is left of a run goes first, whatever reads the socket now.
  const size_t filled = HandOutRuns(reader, batch, count);
  if (filled == count) return filled;
  const bool batches = IsMmsgEnabled() && reader.receiveBatches;
  if (reader.coalesces && !batches) StopCoalescing(reader);
  batch += filled;
  count -= filled;
  if (reader.coalesces) return filled + ReceiveRuns(reader, batch, count);
  return filled +
         (batches ? ReceiveMultiple(reader, batch, count) : ReceiveOneByOne(reader, batch, count));
}

void UdpSocketIo::StopCoalescing(Reader& reader) {
  // Without recvmmsg every read is one datagram again.
  GetSocketCalls().SetIntOption(reader.descriptor, SOL_UDP, UDP_GRO, 0);
  reader.coalesces = false;
}

bool UdpSocketIo::HasRunLeft(const Reader& reader) {
  for (size_t i = reader.runFirst; i < reader.runCount; ++i) {
    if (reader.runs[i].empty || reader.runs[i].offset < reader.runs[i].length) return true;
  }
  return false;
}

size_t UdpSocketIo::HandOutRuns(Reader& reader, mmsghdr* batch, size_t count) {
  size_t filled = 0;
  while (filled < count && reader.runFirst < reader.runCount) {
    Reader::Run& run = reader.runs[reader.runFirst];
    if (!run.empty && run.offset >= run.length) {
      ++reader.runFirst;
      continue;
    }
    // An empty datagram is one datagram still.
    const size_t length = run.empty ? 0 : std::min(run.segment, run.length - run.offset);
    const uint8_t* data = reader.runBytes.get() + reader.runFirst * kMaxRunBytes + run.offset;
    run.offset += length;
    run.empty = false;
    mmsghdr& entry = batch[filled];
    const iovec& vector = entry.msg_hdr.msg_iov[0];
    if (vector.iov_len < length) {
      NoteCutDatagram();
      continue;
    }
    if (length > 0) std::memcpy(vector.iov_base, data, length);
    std::memcpy(&BatchSource(entry), &run.source, sizeof(sockaddr_storage));
    entry.msg_hdr.msg_namelen = run.sourceLength;
    BatchDestination(entry) = run.destination;
    entry.msg_len = static_cast<unsigned>(length);
    ++filled;
  }
  return filled;
}

size_t UdpSocketIo::ReceiveRuns(Reader& reader, mmsghdr* batch, size_t count) {
  const size_t room = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));
  if (reader.control.size() < Reader::kRunSlots * room)
    reader.control.resize(Reader::kRunSlots * room);
  size_t filled = 0;
  while (filled < count) {
    // Each message may be a run of many: no more are asked for than the
    // batch has entries left.
    const size_t asked = std::min(Reader::kRunSlots, count - filled);
    iovec vectors[Reader::kRunSlots];
    mmsghdr messages[Reader::kRunSlots] = {};
    for (size_t i = 0; i < asked; ++i) {
      vectors[i] = iovec{reader.runBytes.get() + i * kMaxRunBytes, kMaxRunBytes};
      msghdr& header = messages[i].msg_hdr;
      header.msg_name = &reader.runs[i].source;
      header.msg_namelen = sizeof(sockaddr_storage);
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_control = reader.control.data() + i * room;
      header.msg_controllen = room;
    }
    const int got = GetSocketCalls().ReceiveMessages(reader.descriptor, messages,
                                                     static_cast<unsigned>(asked), 0);
    const int error = errno;
    if (got > 0) {
      bool whole = true;
      for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
        Reader::Run& run = reader.runs[i];
        msghdr& header = messages[i].msg_hdr;
        run.offset = 0;
        if ((header.msg_flags & MSG_TRUNC) != 0) {
          // Its datagrams are lost together: nothing of it is handed out.
          NoteCutDatagram();
          run.length = 0;
          run.empty = false;
          whole = false;
          continue;
        }
        run.length = messages[i].msg_len;
        run.empty = run.length == 0;
        run.segment = run.length;
        run.sourceLength = header.msg_namelen;
        for (cmsghdr* option = CMSG_FIRSTHDR(&header); option != nullptr;
             option = CMSG_NXTHDR(&header, option)) {
          if (option->cmsg_level != SOL_UDP || option->cmsg_type != UDP_GRO ||
              option->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
          int segment = 0;
          std::memcpy(&segment, CMSG_DATA(option), sizeof(segment));
          // No size the run can be cut by names it as one datagram.
          if (segment > 0) run.segment = static_cast<size_t>(segment);
        }
        UdpSocket::GetDestinationAddress(header, reader.port, run.destination);
      }
      reader.runFirst = 0;
      reader.runCount = static_cast<size_t>(got);
      filled += HandOutRuns(reader, batch + filled, count - filled);
      // A short answer means the socket had no more; a cut one is retried.
      if (whole && static_cast<size_t>(got) < asked) break;
      continue;
    }
    if (got == 0) break;
    if (error == ENOSYS) {
      reader.receiveBatches = false;
      StopCoalescing(reader);
      return filled + ReceiveOneByOne(reader, batch + filled, count - filled);
    }
    if (ReceiveReaction(error) == UdpReceiveReaction::kStop) break;
  }
  return filled;
}

size_t UdpSocketIo::ReceiveOneByOne(Reader& reader, mmsghdr* batch, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    mmsghdr& entry = batch[filled];
    const iovec& vector = entry.msg_hdr.msg_iov[0];
    int messageFlags = 0;
    const ssize_t got =
        reader.socket->RecvFrom(BatchSource(entry), BatchDestination(entry), reader.port,
                                vector.iov_base, vector.iov_len, &messageFlags);
    if (got >= 0) {
      if ((messageFlags & MSG_TRUNC) != 0) {
        // Linux cuts a longer datagram instead of refusing it: never pass
        // it on short.
        NoteCutDatagram();
        continue;
      }
      entry.msg_len = static_cast<unsigned>(got);
      ++filled;
      continue;
    }
    if (ReceiveReaction(errno) == UdpReceiveReaction::kStop) break;
  }
  return filled;
}

size_t UdpSocketIo::ReceiveMultiple(Reader& reader, mmsghdr* batch, size_t count) {
  const size_t room = CMSG_SPACE(sizeof(in6_pktinfo));
  if (reader.control.size() < count * room) reader.control.resize(count * room);
  size_t filled = 0;
  while (filled < count) {
    const size_t asked = count - filled;
    for (size_t i = 0; i < asked; ++i) {
      msghdr& header = batch[filled + i].msg_hdr;
      header.msg_namelen = kUdpBatchNameSize;
      header.msg_control = reader.control.data() + i * room;
      header.msg_controllen = room;
      header.msg_flags = 0;
    }
    const int got = GetSocketCalls().ReceiveMessages(reader.descriptor, batch + filled,
                                                     static_cast<unsigned>(asked), 0);
    const int error = errno;
    size_t kept = filled;
    for (size_t i = 0; got > 0 && i < static_cast<size_t>(got); ++i) {
      mmsghdr& entry = batch[filled + i];
      if ((entry.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        NoteCutDatagram();
        continue;
      }
      UdpSocket::GetDestinationAddress(entry.msg_hdr, reader.port, BatchDestination(entry));
      if (&batch[kept] != &entry) {
        // A cut datagram before this one left its entry free: move down.
        mmsghdr& target = batch[kept];
        std::memcpy(target.msg_hdr.msg_name, entry.msg_hdr.msg_name,
                    kUdpBatchDestinationOffset + sizeof(sockaddr_storage));
        std::memcpy(target.msg_hdr.msg_iov[0].iov_base, entry.msg_hdr.msg_iov[0].iov_base,
                    entry.msg_len);
        target.msg_len = entry.msg_len;
      }
      ++kept;
    }
    for (size_t i = 0; i < asked; ++i) {
      batch[filled + i].msg_hdr.msg_control = nullptr;
      batch[filled + i].msg_hdr.msg_controllen = 0;
    }
    if (got > 0) {
      const bool whole = kept == filled + static_cast<size_t>(got);
      filled = kept;
      // A short answer means the socket had no more; a cut one is retried.
      if (whole && static_cast<size_t>(got) < asked) break;
      continue;
    }
    if (got == 0) break;
    if (error == ENOSYS) {
      reader.receiveBatches = false;
      return filled + ReceiveOneByOne(reader, batch + filled, count - filled);
    }
    if (ReceiveReaction(error) == UdpReceiveReaction::kStop) break;
  }
  return filled;
}

size_t UdpSocketIo::SendBatch(size_t index, mmsghdr* batch, size_t count) {
  if (index >= readers_.size()) return 0;
  Reader& reader = *readers_[index];
  return IsMmsgEnabled() ? SendMultiple(reader, batch, count) : SendOneByOne(reader, batch, count);
}

void UdpSocketIo::WaitWritable(size_t index, int timeoutMs) {
  if (index >= readers_.size()) return;
  pollfd entry{readers_[index]->descriptor, POLLOUT, 0};
  GetSocketCalls().Poll(&entry, 1, timeoutMs);
}

size_t UdpSocketIo::SendOneByOne(Reader& reader, mmsghdr* batch, size_t count) {
  SocketCalls& calls = GetSocketCalls();
  for (size_t i = 0; i < count; ++i) {
    // Every I/O vector of the entry: a batch sends header and payload from
    // where they lie.
    const ssize_t sent = calls.SendMessage(reader.descriptor, &batch[i].msg_hdr, 0);
    if (sent >= 0) {
      batch[i].msg_len = static_cast<unsigned>(sent);
      continue;
    }
    if (!ContinueAfterSendError(errno)) return i;
  }
  return count;
}

size_t UdpSocketIo::JoinSegments(Reader& reader, mmsghdr* batch, size_t count) {
  const size_t room = CMSG_SPACE(sizeof(uint16_t));
  if (reader.joined.size() < count) {
    reader.joined.resize(count);
    reader.joinedCounts.resize(count);
    reader.joinedControl.resize(count * room);
  }
  size_t vectors = 0;
  for (size_t i = 0; i < count; ++i) vectors += batch[i].msg_hdr.msg_iovlen;
  if (reader.joinedVectors.size() < vectors) reader.joinedVectors.resize(vectors);
  size_t messages = 0;
  size_t vector = 0;
  for (size_t i = 0; i < count;) {
    const msghdr& first = batch[i].msg_hdr;
    const size_t size = EntryBytes(first);
    size_t taken = 0;
    size_t bytes = 0;
    const size_t start = vector;
    // Equal segments; a shorter one ends the message, as the kernel cuts.
    while (i + taken < count && taken < kMaxSegments) {
      const msghdr& next = batch[i + taken].msg_hdr;
      const size_t length = EntryBytes(next);
      if (next.msg_controllen != 0 || length > size || length == 0 ||
          bytes + length > kMaxSegmentedBytes || !SameDestination(first, next))
        break;
      for (size_t v = 0; v < next.msg_iovlen; ++v) reader.joinedVectors[vector++] = next.msg_iov[v];
      bytes += length;
      ++taken;
      if (length < size) break;
    }
    if (taken == 0) {
      // An entry that cannot be joined goes as it is.
      reader.joined[messages] = batch[i];
      reader.joinedCounts[messages++] = 1;
      ++i;
      continue;
    }
    mmsghdr& message = reader.joined[messages];
    message = mmsghdr{};
    message.msg_hdr.msg_name = first.msg_name;
    message.msg_hdr.msg_namelen = first.msg_namelen;
    message.msg_hdr.msg_iov = &reader.joinedVectors[start];
    message.msg_hdr.msg_iovlen = vector - start;
    if (taken > 1) {
      uint8_t* control = reader.joinedControl.data() + messages * room;
      std::memset(control, 0, room);
      message.msg_hdr.msg_control = control;
      message.msg_hdr.msg_controllen = room;
      cmsghdr* option = CMSG_FIRSTHDR(&message.msg_hdr);
      option->cmsg_level = SOL_UDP;
      option->cmsg_type = UDP_SEGMENT;
      option->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(option), &segment, sizeof(segment));
    }
    reader.joinedCounts[messages++] = taken;
    i += taken;
  }
  return messages;
}

size_t UdpSocketIo::SendMultiple(Reader& reader, mmsghdr* batch, size_t count) {
  SocketCalls& calls = GetSocketCalls();
  size_t handled = 0;
  while (handled < count) {
    if (!reader.sendBatches)
      return handled + SendOneByOne(reader, batch + handled, count - handled);
    const size_t left = count - handled;
    const size_t messages = reader.segments ? JoinSegments(reader, batch + handled, left) : 0;
    // Joining gained nothing when every message carries one entry.
    const bool joined = messages != 0 && messages < left;
    mmsghdr* wire = joined ? reader.joined.data() : batch + handled;
    const size_t wireCount = joined ? messages : left;
    const int sent =
        calls.SendMessages(reader.descriptor, wire, static_cast<unsigned>(wireCount), 0);
    const int error = errno;
    if (sent > 0) {
      for (size_t m = 0; m < static_cast<size_t>(sent); ++m)
        handled += joined ? reader.joinedCounts[m] : 1;
      continue;
    }
    if (sent == 0) return handled;
    if (error == ENOSYS) {
      reader.sendBatches = false;
      continue;
    }
    // The message at handled failed.
    const size_t entries = joined ? reader.joinedCounts[0] : 1;
    if (entries > 1 && SegmentsRefused(error)) {
      reader.segments = false;
      LogMessage(LogCategory::kNetwork, "UDP: segmented send refused %d, sending one by one",
                 error);
      continue;
    }
    if (!ContinueAfterSendError(error)) return handled;
    handled += entries;
  }
  return count;
}

void UdpSocketIo::WakeReaders() {
  for (const std::unique_ptr<Reader>& reader : readers_) {
    if (reader->wake[1] >= 0) WriteWakeByte(reader->wake[1]);
  }
}

void UdpSocketIo::SetMmsgEnabled(bool enabled) {
  gUdpMmsgEnabled.store(enabled);
}

bool UdpSocketIo::IsMmsgEnabled() {
  return gUdpMmsgEnabled.load();
}

void UdpSocketIo::SetSleeperForTesting(Sleeper sleeper) {
  gUdpSleeper.store(sleeper);
}

uint32_t UdpSocketIo::PollFailures() {
  return gUdpPollFailures.load();
}
