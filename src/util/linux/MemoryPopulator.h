#pragma once

#include <cstddef>

// Faults in memory the process has just taken, on a thread of its own, so
// that the thread about to fill it does not stop at each new page for the
// kernel to find and clear one. That stop is dear where it matters most: a
// huge page is 2 MiB cleared at once, and on a virtual machine whose host
// took back freed memory the first touch of each page also goes to the host.
//
// Pages are faulted in with MADV_POPULATE_WRITE, which maps them writable
// without changing a byte, so the owner may write a range while it is being
// populated. Requests are served in order, a slice at a time. Any thread.
namespace MemoryPopulator {

// Queues the whole pages of [data, data + size) for faulting in. False when
// nothing was queued: the kernel cannot populate (before Linux 5.14), the
// range holds no whole page, or this is a child forked from the process that
// started the populating thread. Only a hint: memory works the same either
// way.
bool Populate(void* data, size_t size);

// Drops what is still queued of [data, data + size) and returns once no
// slice inside it is being populated: to be called before the range is
// given back. Cheap when nothing was ever queued.
void Forget(const void* data, size_t size);

// Returns once everything queued has been populated (for tests).
void WaitIdleForTesting();

}  // namespace MemoryPopulator
