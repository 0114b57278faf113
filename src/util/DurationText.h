#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Durations and clock times as text for people. Reentrant; any thread.

// Writes seconds as a duration in its largest unit and the next one below,
// the lower unit rounded to the nearest: "59s", "1m 30s", "1h 1m", "1d 0h",
// "1w 0d", "1y 0w" (52-week years), in the current language. From 208 weeks
// on the text is empty. A translation whose conversions differ from the
// English text's is not used. Returns what FormatToBuffer returns.
size_t FormatDuration(char* buffer, size_t size, int64_t seconds);

// A heap text (free() it): the local time of day of time as "[hh:mm:ss]",
// two spaces and text. A null text counts as empty.
char* FormatClockLine(time_t time, const char* text);
