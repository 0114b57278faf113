#include "util/posix/RandomSource.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "crypto/Sha1.h"
#include "logging/Log.h"
#include "util/Random.h"

namespace {

// Calls read (which returns like read(2)) until size bytes have come or it
// fails; returns the bytes that came.
template <typename ReadFunction>
size_t ReadUntilFull(unsigned char* out, size_t size, ReadFunction read) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(out + done, size - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

bool ReadDevice(const char* path, int extraFlags, unsigned char* out, size_t size) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | extraFlags);
  if (descriptor < 0) return false;
  const size_t got = ReadUntilFull(
      out, size, [descriptor](void* to, size_t count) { return read(descriptor, to, count); });
  const int savedErrno = errno;
  close(descriptor);
  errno = savedErrno;
  return got == size;
}

// The devices serve kernels and sandboxes without getrandom.
bool FillFromKernel(unsigned char* out, size_t size) {
  const size_t got =
      ReadUntilFull(out, size, [](void* to, size_t count) { return getrandom(to, count, 0); });
  out += got;
  size -= got;
  return size == 0 || ReadDevice("/dev/urandom", 0, out, size) ||
         ReadDevice("/dev/random", O_NONBLOCK, out, size);
}

}  // namespace

uint32_t ReadRandomBytes(void* buffer, uint32_t size) {
  return FillFromKernel(static_cast<unsigned char*>(buffer), size) ? size : 0;
}

bool SecureRandomBytes(void* buffer, size_t count) {
  if (FillFromKernel(static_cast<unsigned char*>(buffer), count)) return true;
  const int error = errno;
  LogAlways("Secure random source failed: %d %s", error, strerror(error));
  return false;
}

bool SeedRandomFromSystem() {
  unsigned char seed[20];
  if (ReadRandomBytes(seed, sizeof(seed)) != sizeof(seed)) {
    memset(seed, 0, sizeof(seed));
    const uint32_t processId = static_cast<uint32_t>(getpid());
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    memcpy(seed + 8, &processId, sizeof(processId));
    memcpy(seed + 16, &now, sizeof(now));
  }
  uint32_t key[sizeof(seed) / sizeof(uint32_t)];
  Sha1 sha1;
  if (!sha1.Update(seed, sizeof(seed)).Final(reinterpret_cast<unsigned char*>(key), sizeof(key))) {
    memcpy(key, seed, sizeof(key));
  }
  SeedRandomByArray(key, sizeof(key) / sizeof(key[0]));
  return true;
}
