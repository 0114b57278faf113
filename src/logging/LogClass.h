#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// The agent's one log. Lines are committed from any thread with the local-time
// prefix "[YYYY-MM-DD hh:mm:ss.mmm] " in front and handed to the output.
//
// This is the log's first form: lines are written synchronously, under the
// log's mutex, to standard error (after LogStartEarly) or to a line sink that
// a test installs. Any thread, under mutex_.
class LogClass {
 public:
  // Bytes of the time prefix in front of every line.
  static constexpr size_t kPrefixLength = 26;
  // Size of the buffer a formatted line is built in (prefix included).
  static constexpr size_t kLineBufferSize = 1024;

  using LineSink = std::function<void(std::string_view line)>;

  static LogClass& Instance();

  // Accepts lines from now on, with standard error as the output.
  void StartEarly();
  // From now on no line is accepted.
  void Stop();
  // Lines are written as they are committed; nothing waits.
  void Flush() {}

  bool IsAccepting() const;
  // True while lines reach an output (standard error or a sink).
  bool HasOutput() const;

  // Adds the time prefix to text (length bytes, no NUL needed) and writes the
  // line to the output. Dropped when the log does not accept lines.
  void CommitLine(const char* text, size_t length);

  // Replaces the output by sink (lines without their line feed) and makes the
  // log accept lines; an empty sink restores the state before the call.
  void SetLineSink(LineSink sink);

 private:
  LogClass() = default;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  int outputDescriptor_ = 0;  // 0: no output
  LineSink sink_;
};
