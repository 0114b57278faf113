#include "logging/LogGlobal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logging/Log.h"
#include "logging/LogClass.h"
#include "util/FormatArgs.h"

namespace {

constexpr size_t kBytesPerLineGuess = 30;

struct AppendContext {
  LogLineAppender function;
  BencodedList* list;
};

bool CallAppender(void* context, const char* text) {
  const AppendContext* append = static_cast<const AppendContext*>(context);
  return append->function(append->list, text);
}

bool AppendAsText(void* context, const char* text) {
  if (text == nullptr) return true;
  ByteVector* bytes = static_cast<ByteVector*>(context);
  bytes->insert(bytes->end(), text, text + strlen(text));
  bytes->push_back('\n');
  return true;
}

}  // namespace

void LogStartEarly() {
  LogClass& log = LogClass::Instance();
  if (!log.Init("")) return;
  LogOptions options;
  options.mode = LogOptions::kStandardError;
  log.Open(options);
}

bool LogOpen(const LogOptions& options) {
  return LogClass::Instance().Open(options);
}

void LogRedirectStdio() {
  LogClass::Instance().RedirectStdio();
}

void LogFlush() {
  LogClass::Instance().Flush();
}

void LogFlushFromSignal(int64_t waitMilliseconds) {
  LogClass::Instance().WakeWriterFromSignal();
  timespec wait{static_cast<time_t>(waitMilliseconds / 1000),
                static_cast<long>(waitMilliseconds % 1000) * 1000000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

void LogStop() {
  LogClass::Instance().Stop();
}

bool LogHasWriter() {
  return LogClass::Instance().HasWriter();
}

void LogWriteRaw(const char* text) {
  LogClass::Instance().WriteRaw(text);
}

std::string LogGetFileName() {
  return LogClass::Instance().GetFileName();
}

bool LogHasFolder() {
  return LogClass::Instance().HasFolder();
}

void LogEnsureArchive() {
  LogClass::Instance().EnsureArchive();
}

int64_t LogRotateNow(bool noWait) {
  return LogClass::Instance().RotateNow(noWait);
}

void LogEnumerateArchives(
    const std::function<bool(int64_t time, const std::string& path)>& function) {
  LogClass::Instance().EnumerateArchives(function);
}

void LogEnumerateLines(LogLineAppender function, BencodedList* list) {
  AppendContext context{function, list};
  LogClass::Instance().EnumerateNewLines(CallAppender, &context);
}

ByteVector LogLinesAsText() {
  LogClass& log = LogClass::Instance();
  ByteVector text;
  text.reserve(log.GetLineCount() * kBytesPerLineGuess);
  log.EnumerateLines(AppendAsText, &text);
  return text;
}

void LogSetErrorHandler(std::function<void(int32_t code, const std::string& message)> handler) {
  LogClass::Instance().SetErrorHandler(std::move(handler));
}

void LogHeaderValue(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* value = VFormatToNewString(format, args);
  va_end(args);
  LogAlways("%s: %s", name, value);
  LogClass::Instance().SetHeaderValue(name, value);
  free(value);
}
