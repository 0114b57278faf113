#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <vector>

// A datagram link between numbered ends for the engine tests, on a fake
// microsecond clock: each datagram is dropped, duplicated and delayed (a
// fixed delay plus a random extra, which reorders) from a fixed seed.
class UtpMemoryLink {
 public:
  struct Datagram {
    uint64_t due = 0;
    uint64_t order = 0;
    int to = 0;
    int from = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> bytes;
    bool operator>(const Datagram& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  uint64_t nowUs = 1000000;
  // Per mille of datagrams dropped and duplicated.
  uint32_t dropPerMille = 0;
  uint32_t duplicatePerMille = 0;
  uint64_t delayUs = 10000;
  // Up to this much more delay, drawn per datagram.
  uint64_t jitterUs = 0;
  // Datagrams asking for do-not-fragment above this size are lost.
  size_t dontFragmentLimit = SIZE_MAX;
  uint64_t sent = 0;
  // When set, the datagrams of the sending end `from` it answers true for
  // are lost, besides those the drop rate takes.
  std::function<bool(int from, const uint8_t* data, size_t length)> lose;

  explicit UtpMemoryLink(uint32_t seed = 7) : random_(seed) {}

  static sockaddr_in AddressOf(int end) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(40000 + end));
    address.sin_addr.s_addr = htonl(0x7F000001);
    return address;
  }

  void Send(int from, int to, const uint8_t* data, size_t length, uint32_t flags) {
    ++sent;
    if ((flags & 2) != 0 && length > dontFragmentLimit) return;
    if (Draw(1000) < dropPerMille) return;
    if (lose && lose(from, data, length)) return;
    const int copies = Draw(1000) < duplicatePerMille ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Datagram datagram;
      datagram.due = nowUs + delayUs + (jitterUs != 0 ? Draw(static_cast<uint32_t>(jitterUs)) : 0);
      datagram.order = order_++;
      datagram.to = to;
      datagram.from = from;
      datagram.flags = flags;
      datagram.bytes.assign(data, data + length);
      queue_.push(std::move(datagram));
    }
  }

  // The next datagram due by now, if any.
  bool PopDue(Datagram* out) {
    if (queue_.empty() || queue_.top().due > nowUs) return false;
    *out = queue_.top();
    queue_.pop();
    return true;
  }

  bool Empty() const { return queue_.empty(); }
  // When the next datagram is due (UINT64_MAX with none in flight).
  uint64_t NextDue() const { return queue_.empty() ? UINT64_MAX : queue_.top().due; }
  // The clock's next step for a driving loop: to the next datagram, but at
  // least 1 ms and at most 20 ms on, so timers keep running.
  void Step() { nowUs = std::max(nowUs + 1000, std::min(NextDue(), nowUs + 20000)); }

 private:
  uint32_t Draw(uint32_t range) {
    return std::uniform_int_distribution<uint32_t>(0, range - 1)(random_);
  }

  std::mt19937 random_;
  uint64_t order_ = 0;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> queue_;
};

// The bytes both directions of a transfer test carry: a pattern from the
// offset, so a receiver checks each byte where it lands.
inline uint8_t UtpPatternByte(uint64_t offset, uint8_t salt) {
  return static_cast<uint8_t>((offset * 2654435761u >> 13) ^ salt ^ (offset >> 20));
}

// Writes the pattern of salt from a cached chunk, so a writer polled often
// does not rebuild bytes the engine did not take.
class UtpPatternSource {
 public:
  explicit UtpPatternSource(uint8_t salt) : salt_(salt) {}
  // The bytes from offset on (at least one while offset < total), at most 64 KiB.
  const uint8_t* At(uint64_t offset, uint64_t total, size_t* length) {
    if (offset < start_ || offset >= start_ + chunk_.size()) {
      start_ = offset;
      chunk_.resize(static_cast<size_t>(std::min<uint64_t>(65536, total - offset)));
      for (size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = UtpPatternByte(offset + i, salt_);
    }
    *length = static_cast<size_t>(std::min<uint64_t>(start_ + chunk_.size(), total) - offset);
    return chunk_.data() + (offset - start_);
  }

 private:
  uint8_t salt_;
  uint64_t start_ = 0;
  std::vector<uint8_t> chunk_;
};
