#pragma once

#include <cstdint>

// Time in the agent is signed 64-bit whole seconds. Values on the monotonic
// base become wall-clock seconds (since 1970, UTC) only when shown or sent.
// The start time and the time base are stored once by start-up; any thread
// reads them.

// Whole seconds of the monotonic clock, shifted by thirty years of 365 days
// (946,080,000 s) so that a value on this base is never mistaken for 0 or a
// small duration. A failing clock stops the process (fatal assertion).
int64_t GetMonotonicSeconds();
// A test's own clock behind GetMonotonicSeconds, for the time-driven rules
// of core state; null gives the system's clock back. Any thread.
using MonotonicSecondsSource = int64_t (*)();
void SetMonotonicSecondsSource(MonotonicSecondsSource source);

// Nanoseconds of the monotonic clock since an unspecified start (no shift):
// for measuring short intervals. A failing clock stops the process.
int64_t GetMonotonicNanoseconds();

// The monotonic clock since the same unspecified start, in whole
// microseconds and milliseconds: the time base of timers and time-outs. A
// failing clock stops the process.
uint64_t GetMonotonicMicroseconds();
uint64_t GetMonotonicMilliseconds64();
// GetMonotonicMilliseconds64 cut to 32 bits: it wraps after about 49.7 days,
// so callers compare two readings by their difference only.
uint32_t GetMonotonicMilliseconds();

// Reads the monotonic clock once, so that start-up stops at once on a system
// without one rather than at the first timer.
void CheckMonotonicClock();

// Seconds since the last local midnight (hour * 3600 + minute * 60 + second
// of the local time now), for schedules given in local time of day.
int GetSecondsSinceLocalMidnight();

// Sleeps the calling thread once for the given milliseconds; a sleep cut
// short by a signal is not resumed.
void SleepMs(uint32_t milliseconds);

// The monotonic seconds at start-up.
void SetStartTime(int64_t seconds);
int64_t GetStartTime();
// The wall-clock seconds at start-up.
void SetTimeBase(int64_t seconds);
int64_t GetTimeBase();

// The wall-clock moment of a time on the monotonic base, against the core's
// cached clock pair (reads no clock). 0 and -1 mean "never" and "unknown" and
// pass through unchanged.
int64_t ConvertToWallClock(int64_t monotonicSeconds);
// The core's cached monotonic seconds minus the start time (reads no clock).
int64_t GetSecondsSinceStart();

// Rounded toward zero to a whole day (86400 s) or hour (3600 s).
int64_t TruncateToDay(int64_t seconds);
int64_t TruncateToHour(int64_t seconds);

// The local time zone's offset from UTC now, positive east of UTC, daylight
// saving included when in force.
int32_t GetUtcOffsetSeconds();

// Whether two wall-clock times fall on different local calendar days, and
// the first one's local day minus the second's. A time the C library cannot
// break down gives false and 0.
bool IsDifferentLocalDay(int64_t first, int64_t second);
int32_t LocalDayDifference(int64_t first, int64_t second);
