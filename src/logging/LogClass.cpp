#include "logging/LogClass.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/posix/Timestamp.h"

LogClass& LogClass::Instance() {
  // Never destroyed: threads may still log while static objects go away.
  static LogClass* instance = new LogClass();
  return *instance;
}

void LogClass::StartEarly() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  outputDescriptor_ = STDERR_FILENO;
}

void LogClass::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

bool LogClass::IsAccepting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (started_ || sink_) && !stopped_;
}

bool LogClass::HasOutput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopped_ && (sink_ || outputDescriptor_ != 0);
}

void LogClass::SetLineSink(LineSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
  if (sink_) stopped_ = false;
}

namespace {

void WriteAll(int descriptor, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(descriptor, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the log has nowhere to report its own failures yet
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

void LogClass::CommitLine(const char* text, size_t length) {
  std::string line;
  line.resize(kPrefixLength + length + 1);
  Timestamp::WriteLogPrefix(GetTimeOfDay(), line.data());
  memcpy(line.data() + kPrefixLength, text, length);
  line.back() = '\n';

  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || !(started_ || sink_)) return;
  if (sink_) {
    sink_(std::string_view(line.data(), line.size() - 1));
  } else if (outputDescriptor_ != 0) {
    WriteAll(outputDescriptor_, line.data(), line.size());
  }
}
