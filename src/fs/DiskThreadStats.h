#pragma once

#include <atomic>
#include <cstdint>

#include "core/RateMeter.h"
#include "util/LoadMeter.h"

// The disk statistics of one disk thread: how busy it was, the bytes its file
// operations wrote and read, and the kinds of work it did (single bits of
// Worker::Job::GetWorkKind: 1 other, 2 scanning and hashing, 4 reading,
// 8 writing). The thread itself feeds it; the disk service reads it on the
// core thread once a second. Each member sits on its own cache line, so that
// the thread's additions do not contend with the core thread's reads.
//
// Threads: the load meter's marks and the rate meter's additions on the disk
// thread; the kinds are atomics written by the disk thread and folded into
// the published value on the core thread.
struct alignas(64) DiskThreadStats {
  struct WorkKinds {
    // Kinds of the jobs that ended since the last publication, OR-ed.
    std::atomic<uint32_t> finished{0};
    // Kind of the job running now; 0 between jobs.
    std::atomic<uint32_t> running{0};
    // The kinds of the last second: running OR finished, taken once a second.
    std::atomic<uint32_t> published{0};
  };

  alignas(64) LoadMeter load;
  // A: bytes written, B: bytes read, by file operations on the thread.
  alignas(64) RateMeter rate;
  alignas(64) WorkKinds kinds;
};

// The calling thread's statistics block, to which file reads and writes add
// their byte counts: a disk thread's own, or on any other thread one
// process-wide block that nobody reads. Never null. Any thread.
DiskThreadStats* GetThreadDiskStats();

// Makes stats the calling thread's block (a disk thread, when it starts);
// null gives the thread the process-wide block again (when it ends).
void SetThreadDiskStats(DiskThreadStats* stats);
