#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "logging/DebugOptions.h"
#include "logging/LogCategory.h"
#include "util/CheckedFormat.h"

// The log calls every part of the agent writes through, callable from any
// thread. A call whose mask test fails returns before any formatting.
//
// Mask tests against the log mask of DebugOptions:
//  - standard (LogMessage): bit 31 of the log mask is set, or every bit of
//    the call mask is in the log mask;
//  - category (every other masked call): every bit of the call mask is in the
//    log mask.
// A call mask of 0 passes both. Masked calls write nothing before
// DebugOptions::Create.

//
// The formats of LogMessage, LogDebug and LogAlways are checked at compile
// time against their arguments (CheckedFormat.h): a call whose format does
// not match its arguments does not build.

// The unchecked forms behind the checked calls; call those.
namespace log_call {
void Message(uint32_t mask, const char* format, ...);
void Debug(uint32_t mask, const char* format, ...);
void Always(const char* format, ...);
}  // namespace log_call

template <typename... Args>
inline void LogMessage(uint32_t mask, FormatFor<Args...> format, Args... args) {
  log_call::Message(mask, format.text(), args...);
}

template <typename... Args>
inline void LogDebug(uint32_t mask, FormatFor<Args...> format, Args... args) {
  log_call::Debug(mask, format.text(), args...);
}

// For wrappers that take a format of their own.
void LogDebugV(uint32_t mask, const char* format, va_list args);
void LogDebugText(uint32_t mask, const std::string& text);

// The producer writes the line itself: it gets the line buffer's start and
// size and returns the text it made, either in that buffer or as a heap text
// of its own making (malloc), which the log frees. The call takes the
// function object over and leaves the caller's one empty.
using LogLineProducer = std::function<std::pair<const char*, size_t>(char* buffer, size_t size)>;
void LogDebugProducer(uint32_t mask, LogLineProducer& producer);

// Unconditional lines: failures, the quit reason, settings integrity.
template <typename... Args>
inline void LogAlways(FormatFor<Args...> format, Args... args) {
  log_call::Always(format.text(), args...);
}

// Writes "assert failed <path>:<line>" while the log has an output; returns.
void AssertFailed(const char* sourcePath, int line);
// Writes the same line, stops the log (what is queued reaches the output),
// raises SIGINT and aborts. Does not return.
[[noreturn]] void AssertFatal(const char* sourcePath, int line);

#define ASSERT_FAILED() AssertFailed(__FILE__, __LINE__)
#define ASSERT_FATAL() AssertFatal(__FILE__, __LINE__)
// Checks an invariant; on failure reports it and goes on.
#define ASSERT_OR_REPORT(condition)    \
  do {                                 \
    if (!(condition)) ASSERT_FAILED(); \
  } while (0)
