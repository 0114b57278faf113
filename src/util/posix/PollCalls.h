#pragma once

#include <poll.h>

#include <cstddef>

// The descriptor calls of the network loops' wake-up and wait. Any thread.

// A pipe whose two ends are non-blocking and close-on-exec (ends[0] reads);
// false with errno set when the system refuses.
bool OpenNonBlockingPipe(int ends[2]);
// One poll(2) over count entries: the number of ready entries, 0 on time-out
// or when a signal interrupted the wait, -1 with errno for any other failure.
int PollEntries(pollfd* entries, size_t count, int timeoutMs);
// Writes one byte; nothing is reported (a full non-blocking pipe already
// holds a byte for its reader).
void WriteWakeByte(int descriptor);
// Reads and drops up to count bytes that are waiting; never blocks on a
// non-blocking descriptor.
void DiscardBytes(int descriptor, size_t count);
// Bytes waiting to be read (FIONREAD); -1 on failure.
int CountWaitingBytes(int descriptor);
void CloseDescriptor(int descriptor);
