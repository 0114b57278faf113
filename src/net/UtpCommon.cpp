/*
 * Answers callbacks the owner left empty, splits written data across packets and formats log
 * lines. A write first copies the caller's elements with UtpCopyVector, then UtpTakeFromVector
 * eats into a vector piece by piece. The default clock keeps its state in the instance passed in.
 */
#include "net/UtpCommon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/Random.h"
#include "util/TimeBase.h"

uint64_t UtpDefaultClock::Microseconds() {
  uint64_t now = GetMonotonicMicroseconds() + offset_.load();
  const uint64_t last = last_.load();
  if (now < last) {
    // With 1000 returned last and a raw reading of 900, the offset grows by 100 and 1000 is
    // returned again; a raw 950 then gives 1050.
    offset_.fetch_add(last - now);
    now = last;
  }
  last_.store(now);
  return now;
}

uint64_t UtpDefaultAnswer(UtpDefaultKind kind, const utp_callback_arguments& args,
                          UtpDefaultClock& clock) {
  // Without an address the IPv4 figures apply.
  const bool v6 = args.address != nullptr && args.address->sa_family == AF_INET6;
  switch (kind) {
    case UtpDefaultKind::kUdpMtu:
      return v6 ? 1232 : 1402;
    case UtpDefaultKind::kUdpMtuCeiling:
      return v6 ? 1232 : 1472;
    case UtpDefaultKind::kUdpOverhead:
      return v6 ? 76 : 28;
    case UtpDefaultKind::kMilliseconds:
      return clock.Microseconds() / 1000;
    case UtpDefaultKind::kMicroseconds:
      return clock.Microseconds();
    case UtpDefaultKind::kRandom: {
      uint32_t value;
      RandomBytes(&value, sizeof(value));
      return value;
    }
    case UtpDefaultKind::kNone:
      break;
  }
  return 0;
}

size_t UtpCopyVector(const utp_iovec* vector, size_t count, utp_iovec* out, size_t* copied) {
  *copied = std::min(count, kUtpMaxVector);
  // Counts only the elements copied, so bytes beyond the element limit are not in the total.
  size_t total = 0;
  for (size_t i = 0; i < *copied; ++i) {
    out[i] = vector[i];
    total += vector[i].iov_len;
  }
  return total;
}

void UtpTakeFromVector(utp_iovec* vector, size_t count, uint8_t* out, size_t bytes) {
  for (size_t i = 0; i < count && bytes > 0; ++i) {
    // Taking 4 bytes from elements of 3 and 5 empties the first and leaves the second with 4, its
    // base moved by 1. If the elements run out first, the rest of out stays unwritten.
    const size_t part = std::min(bytes, vector[i].iov_len);
    if (part == 0) continue;
    std::memcpy(out, vector[i].iov_base, part);
    vector[i].iov_base = static_cast<const uint8_t*>(vector[i].iov_base) + part;
    vector[i].iov_len -= part;
    out += part;
    bytes -= part;
  }
}

void UtpFormatLogLine(char* line, size_t size, const void* socket, const UtpAddress& peer,
                      uint32_t connId, const char* format, va_list list) {
  char message[4096];
  // Text beyond 4,095 characters is cut here, and the finished line is cut again to size.
  vsnprintf(message, sizeof(message), format, list);
  snprintf(line, size, "%p %s %06d %s", socket, peer.ToString().c_str(), static_cast<int>(connId),
           message);
}
