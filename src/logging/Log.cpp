#include "logging/Log.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "util/FormatArgs.h"

namespace {

bool PassesStandardTest(uint32_t mask) {
  const DebugOptions* options = DebugOptions::Get();
  if (options == nullptr) return false;
  const uint32_t logMask = options->GetLogMask();
  return (logMask & LogCategory::kStandard) != 0 || (logMask & mask) == mask;
}

bool PassesCategoryTest(uint32_t mask) {
  const DebugOptions* options = DebugOptions::Get();
  if (options == nullptr) return false;
  return (options->GetLogMask() & mask) == mask;
}

// Formats into a line buffer of the calling thread's arena; a text that does
// not fit is formatted on the heap and copied into memory of its exact size.
// The arguments' control bytes are escaped here, and only here: a path or a
// name holding a line feed or a terminal escape stays inside its one line.
void FormatAndQueue(const char* format, va_list args) {
  LogClass& log = LogClass::Instance();
  if (log.IsStopped()) return;
  LogLine line = log.AllocLine();
  if (line.empty()) return;
  size_t length = 0;
  char* text = VFormatToBufferOrNew(line.text, line.capacity, format, &length, args, true);
  if (text == line.text) {
    log.CommitLine(line, length);
    return;
  }
  log.AddText(line, text, length);
  free(text);
}

void WriteAssertLine(const char* sourcePath, int line) {
  if (!LogClass::Instance().HasOutput()) return;
  LogAlways("assert failed %S:%d", sourcePath, line);
}

}  // namespace

void log_call::Message(uint32_t mask, const char* format, ...) {
  if (!PassesStandardTest(mask)) return;
  va_list args;
  va_start(args, format);
  FormatAndQueue(format, args);
  va_end(args);
}

void log_call::Debug(uint32_t mask, const char* format, ...) {
  if (!PassesCategoryTest(mask)) return;
  va_list args;
  va_start(args, format);
  FormatAndQueue(format, args);
  va_end(args);
}

void LogDebugV(uint32_t mask, const char* format, va_list args) {
  if (!PassesCategoryTest(mask)) return;
  FormatAndQueue(format, args);
}

void LogDebugText(uint32_t mask, const std::string& text) {
  if (!PassesCategoryTest(mask)) return;
  LogClass& log = LogClass::Instance();
  if (log.IsStopped()) return;
  log.WriteRawString(text);
}

void LogDebugProducer(uint32_t mask, LogLineProducer& producer) {
  LogLineProducer taken = std::move(producer);
  producer = nullptr;
  if (!PassesCategoryTest(mask) || !taken) return;
  LogClass& log = LogClass::Instance();
  if (log.IsStopped()) return;
  LogLine line = log.AllocLine();
  if (line.empty()) return;
  char* const buffer = line.text;
  const auto [text, length] = taken(buffer, line.capacity);
  if (text == nullptr) return;
  if (text >= buffer && text < buffer + line.capacity) {
    // A text placed further into the buffer moves to its start.
    const size_t offset = static_cast<size_t>(text - buffer);
    const size_t kept = std::min(length, line.capacity - 1 - offset);
    memmove(buffer, text, kept);
    log.CommitLine(line, kept);
    return;
  }
  log.AddText(line, text, length);
  free(const_cast<char*>(text));
}

void log_call::Always(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndQueue(format, args);
  va_end(args);
}

void AssertFailed(const char* sourcePath, int line) {
  WriteAssertLine(sourcePath, line);
}

void AssertFatal(const char* sourcePath, int line) {
  // After the log has ended (late in a shutdown) the line goes to standard
  // error: the process is about to abort, and should not do so without a
  // word of where.
  if (!LogClass::Instance().HasOutput()) {
    fprintf(stderr, "assert failed %s:%d\n", sourcePath, line);
    fflush(stderr);
  }
  WriteAssertLine(sourcePath, line);
  LogStop();
  raise(SIGINT);
  abort();
}
