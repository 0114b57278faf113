#pragma once

#include <atomic>
#include <cstdint>

namespace Utp3 {

// A standby trace for timing problems: events (two constant texts and four
// numbers) go with a steady-clock stamp into a ring of 65,536 records, and
// the ring is written out through the log sink when tracing is switched off
// or fills for the first time. Nothing records into it unless switched on.
//
// Threads: any thread records (a slot is claimed with one atomic increment;
// the fields are relaxed atomics, so a dump running meanwhile reads whole
// values); toggling and dumping from any thread.
struct InMemTraceRecord {
  std::atomic<const char*> text1{nullptr};  // null: an empty slot
  std::atomic<const char*> text2{nullptr};
  std::atomic<uint64_t> a{0}, b{0}, c{0}, d{0};
  std::atomic<int64_t> time{0};  // steady-clock ns
};
static_assert(sizeof(InMemTraceRecord) == 56);

inline constexpr uint64_t kInMemTraceRecords = 65536;

// Callers record only while tracing is on.
void InMemTraceRecordEvent(const char* text1, const char* text2, uint64_t a, uint64_t b,
                           uint64_t c, uint64_t d);
bool InMemTraceEnabled();
void InMemTraceToggle();
void InMemTraceDump();
// Records ever written (never reset).
uint64_t InMemTraceRecordCount();

}  // namespace Utp3
