#include "net/utp3/LogSink.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace Utp3 {

namespace {

struct LogSinkState {
  std::mutex mutex;
  const void* owner = nullptr;
  LogSinkFunction sink;
};

LogSinkState& SinkState() {
  static LogSinkState state;
  return state;
}

void WriteToStandardOutput(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void WriteToLogSink(const std::string& text) {
  LogSinkState& state = SinkState();
  std::lock_guard lock(state.mutex);
  if (state.sink)
    state.sink(text);
  else
    WriteToStandardOutput(text);
}

void SetLogSink(const void* owner, LogSinkFunction sink) {
  LogSinkState& state = SinkState();
  std::lock_guard lock(state.mutex);
  state.owner = owner;
  state.sink = std::move(sink);
}

void ResetLogSink(const void* owner) {
  LogSinkState& state = SinkState();
  std::lock_guard lock(state.mutex);
  if (state.owner != owner) return;
  state.owner = nullptr;
  state.sink = nullptr;
}

}  // namespace Utp3
