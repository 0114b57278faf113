#include "logging/Log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "util/FormatArgs.h"

namespace {

constexpr size_t kTextBufferSize = LogClass::kLineBufferSize - LogClass::kPrefixLength;

bool PassesStandardTest(uint32_t mask) {
  const DebugOptions* options = DebugOptions::Get();
  if (options == nullptr) return false;
  const uint32_t logMask = options->GetLogMask();
  return (logMask & DebugOptions::kStandardBit) != 0 || (logMask & mask) == mask;
}

bool PassesCategoryTest(uint32_t mask) {
  const DebugOptions* options = DebugOptions::Get();
  if (options == nullptr) return false;
  return (options->GetLogMask() & mask) == mask;
}

void FormatAndCommit(const char* format, va_list args) {
  LogClass& log = LogClass::Instance();
  if (!log.IsAccepting()) return;
  char buffer[kTextBufferSize];
  size_t length = 0;
  char* text = VFormatToBufferOrNew(buffer, sizeof(buffer), format, &length, args);
  log.CommitLine(text, length);
  if (text != buffer) free(text);
}

void WriteAssertLine(const char* sourcePath, int line) {
  if (!LogClass::Instance().HasOutput()) return;
  LogAlways("assert failed %S:%d", sourcePath, line);
}

}  // namespace

void LogMessage(uint32_t mask, const char* format, ...) {
  if (!PassesStandardTest(mask)) return;
  va_list args;
  va_start(args, format);
  FormatAndCommit(format, args);
  va_end(args);
}

void LogDebug(uint32_t mask, const char* format, ...) {
  if (!PassesCategoryTest(mask)) return;
  va_list args;
  va_start(args, format);
  FormatAndCommit(format, args);
  va_end(args);
}

void LogDebugV(uint32_t mask, const char* format, va_list args) {
  if (!PassesCategoryTest(mask)) return;
  FormatAndCommit(format, args);
}

void LogDebugText(uint32_t mask, const std::string& text) {
  if (!PassesCategoryTest(mask)) return;
  LogClass::Instance().CommitLine(text.data(), text.size());
}

void LogDebugProducer(uint32_t mask, LogLineProducer& producer) {
  LogLineProducer taken = std::move(producer);
  producer = nullptr;
  if (!PassesCategoryTest(mask) || !taken) return;
  LogClass& log = LogClass::Instance();
  if (!log.IsAccepting()) return;
  char buffer[kTextBufferSize];
  const auto [text, length] = taken(buffer, sizeof(buffer));
  if (text == nullptr) return;
  log.CommitLine(text, length);
  if (text != buffer) free(const_cast<char*>(text));
}

void LogAlways(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndCommit(format, args);
  va_end(args);
}

void AssertFailed(const char* sourcePath, int line) { WriteAssertLine(sourcePath, line); }

void AssertFatal(const char* sourcePath, int line) {
  WriteAssertLine(sourcePath, line);
  LogStop();
  raise(SIGINT);
  abort();
}
