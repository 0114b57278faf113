/*
 * Keeps one trace ring for the whole process and writes it out as text lines. A recording call
 * claims the next slot from a counter and fills it; the toggle starts and stops tracing and sets
 * off the dump, which empties the slots it prints. Recording does not test the enabled flag
 * itself, so callers ask InMemTraceEnabled first.
 */
#include "net/utp3/InMemTrace.h"

#include <time.h>

#include <array>
#include <sstream>

#include "net/utp3/LogSink.h"

namespace Utp3 {

namespace {

struct InMemTraceState {
  std::array<InMemTraceRecord, kInMemTraceRecords> records;
  std::atomic<uint64_t> counter{0};
  std::atomic<uint8_t> enabled{0};
  std::atomic<uint8_t> dumping{0};
  std::atomic<int64_t> start{0};
};

InMemTraceState& TraceState() {
  static InMemTraceState state;
  return state;
}

int64_t TraceNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void InMemTraceRecordEvent(const char* text1, const char* text2, uint64_t a, uint64_t b,
                           uint64_t c, uint64_t d) {
  InMemTraceState& state = TraceState();
  const uint64_t n = state.counter.fetch_add(1, std::memory_order_relaxed);
  // The counter is never reset, so this holds once per process, at event 65,537 (n = 65,536); the
  // thread that records it stops tracing and carries out the dump. Later events just wrap: n =
  // 65,537 goes to slot 1.
  if (n == kInMemTraceRecords) {
    state.enabled.store(0, std::memory_order_relaxed);
    InMemTraceDump();
  }
  InMemTraceRecord& record = state.records[n % kInMemTraceRecords];
  record.text2.store(text2, std::memory_order_relaxed);
  record.a.store(a, std::memory_order_relaxed);
  record.b.store(b, std::memory_order_relaxed);
  record.c.store(c, std::memory_order_relaxed);
  record.d.store(d, std::memory_order_relaxed);
  record.time.store(TraceNowNs(), std::memory_order_relaxed);
  // Stored last, with release: a dump that reads this text through its acquire load also sees the
  // numbers and time stored before it.
  record.text1.store(text1, std::memory_order_release);
}

bool InMemTraceEnabled() { return TraceState().enabled.load(std::memory_order_relaxed) != 0; }

void InMemTraceToggle() {
  InMemTraceState& state = TraceState();
  if (state.enabled.load(std::memory_order_relaxed) != 0) {
    WriteToLogSink("UTP3 inmem logging off");
    state.enabled.store(0, std::memory_order_relaxed);
    InMemTraceDump();
    return;
  }
  WriteToLogSink("UTP3 inmem logging enabled");
  state.start.store(TraceNowNs(), std::memory_order_relaxed);
  // Reopens the dump, which runs once per switch-on; without this the exchange in InMemTraceDump
  // would fail after the first one.
  state.dumping.store(0, std::memory_order_relaxed);
  state.enabled.store(1, std::memory_order_relaxed);
}

void InMemTraceDump() {
  InMemTraceState& state = TraceState();
  uint8_t expected = 0;
  if (!state.dumping.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  const int64_t start = state.start.load(std::memory_order_relaxed);
  for (InMemTraceRecord& record : state.records) {
    const char* text1 = record.text1.load(std::memory_order_acquire);
    if (text1 == nullptr) continue;
    std::ostringstream line;
    // Nanoseconds since the switch-on, cut to milliseconds: 5,900,000 ns prints as 5ms.
    line << (record.time.load(std::memory_order_relaxed) - start) / 1000000 << "ms: \t" << text1
         << "\t";
    if (const char* text2 = record.text2.load(std::memory_order_relaxed)) {
      line << text2 << "\t" << record.a.load(std::memory_order_relaxed) << "\t"
           << record.b.load(std::memory_order_relaxed) << "\t"
           << record.c.load(std::memory_order_relaxed) << "\t"
           << record.d.load(std::memory_order_relaxed);
    }
    WriteToLogSink(line.str());
    record.text1.store(nullptr, std::memory_order_relaxed);
  }
  WriteToLogSink("UTP3 inmem dump complete");
}

uint64_t InMemTraceRecordCount() { return TraceState().counter.load(std::memory_order_relaxed); }

}  // namespace Utp3
