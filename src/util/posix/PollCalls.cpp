#include "util/posix/PollCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

bool OpenNonBlockingPipe(int ends[2]) {
  return pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0;
}

int PollEntries(pollfd* entries, size_t count, int timeoutMs) {
  const int ready = poll(entries, count, timeoutMs);
  if (ready < 0 && errno == EINTR) return 0;
  return ready;
}

void WriteWakeByte(int descriptor) {
  const char byte = '1';
  [[maybe_unused]] const ssize_t written = write(descriptor, &byte, 1);
}

void DiscardBytes(int descriptor, size_t count) {
  char buffer[64];
  if (count > sizeof(buffer)) count = sizeof(buffer);
  [[maybe_unused]] const ssize_t got = read(descriptor, buffer, count);
}

int CountWaitingBytes(int descriptor) {
  int count = 0;
  if (ioctl(descriptor, FIONREAD, &count) != 0) return -1;
  return count;
}

void CloseDescriptor(int descriptor) {
  close(descriptor);
}
