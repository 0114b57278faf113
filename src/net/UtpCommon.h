#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "net/UtpAddress.h"
#include "net/UtpEngine.h"

// What both engine generations share besides the address and the socket
// table: the default callback answers, the vector copy of their writes and
// the shape of their log lines.

// The monotonic clock in microseconds, never going backwards: a reading
// below the last one returned moves an offset up so the result stays. One
// instance per engine generation, shared by its contexts on any thread.
class UtpDefaultClock {
 public:
  uint64_t Microseconds();

 private:
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> offset_{0};
};

enum class UtpDefaultKind {
  kNone,
  kUdpMtu,
  kUdpMtuCeiling,
  kUdpOverhead,
  kMilliseconds,
  kMicroseconds,
  kRandom
};

// The answer of an empty slot of that kind; the peer's family comes from
// args.address.
uint64_t UtpDefaultAnswer(UtpDefaultKind kind, const utp_callback_arguments& args,
                          UtpDefaultClock& clock);

// Copies at most 1,024 elements of vector into out; the total of their bytes.
size_t UtpCopyVector(const utp_iovec* vector, size_t count, utp_iovec* out, size_t* copied);
constexpr size_t kUtpMaxVector = 1024;
// Moves bytes from the elements, in order, into out, advancing each element.
void UtpTakeFromVector(utp_iovec* vector, size_t count, uint8_t* out, size_t bytes);

// "%p %s %06d %s": socket, peer, receive connection id and the message.
void UtpFormatLogLine(char* line, size_t size, const void* socket, const UtpAddress& peer,
                      uint32_t connId, const char* format, va_list list);
