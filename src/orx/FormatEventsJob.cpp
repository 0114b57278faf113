/*
 * Turns a batch of history events into escaped text lines and hands the batch on for writing.
 * Execute fills the shared context's lines through FormatEventLine and drops the events; Complete
 * then reads those lines, so it must run after Execute. Within a line, the free-text fields pass
 * through masking and then escaping, while the time and level are written as they are.
 */
#include "orx/FormatEventsJob.h"

#include <time.h>

#include <cstdio>
#include <utility>

#include "logging/Log.h"
#include "logging/LogSecrets.h"

namespace {

// The level's name; empty, and reported, outside the five levels.
const char* LevelText(int32_t level) {
  if (level >= HistoryEvent::kError && level <= HistoryEvent::kFileEvent) {
    return HistoryLevelName(level);
  }
  ASSERT_FAILED();
  return "";
}

std::string TimeText(const HistoryEvent::Time& time) {
  if (time.seconds == 0) return std::string();
  const time_t seconds = static_cast<time_t>(time.seconds);
  struct tm calendar {};
  if (gmtime_r(&seconds, &calendar) == nullptr) return std::string();
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut to
  // milliseconds, not rounded: 45678 gives 45, printed as .045.
  snprintf(text, sizeof(text), "%4d-%02d-%02dT%02d:%02d:%02d.%.3d", calendar.tm_year + 1900,
           calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
           calendar.tm_sec, static_cast<int>(time.microseconds / 1000));
  return text;
}

// Appends bytes with the separators' and line ends' escapes.
void AppendEscapedField(std::string& line, const char* bytes, size_t length) {
  for (size_t at = 0; at < length; ++at) {
    switch (bytes[at]) {
      // The escape character is itself escaped, so a backslash followed by n in the input stays
      // distinct from a real line end.
      case '\\':
        line += "\\\\";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\n':
        line += "\\n";
        break;
      case '|':
        line += "\\|";
        break;
      default:
        line += bytes[at];
    }
  }
}

// A field with its registered secrets masked first, as the log and the
// console's cache mask them: the separators' escapes would split a value's
// spelling so the masks no longer see it.
void AppendField(std::string& line, const char* bytes, size_t length) {
  LogSecrets& secrets = LogSecrets::Instance();
  if (secrets.LongestLength() == 0) {
    AppendEscapedField(line, bytes, length);
    return;
  }
  // The event is const and shared, so masking runs on a copy, which is then resized to the length
  // Mask returns.
  std::string masked(bytes, length);
  masked.resize(secrets.Mask(masked.data(), masked.size()));
  AppendEscapedField(line, masked.data(), masked.size());
}

void AppendField(std::string& line, const std::string& text) {
  AppendField(line, text.data(), text.size());
}

}  // namespace

std::string FormatEventLine(const HistoryEvent& event) {
  const std::string time = TimeText(event.time);
  std::string line;
  // The 16 covers five separators of three bytes and the line end; the level's letters and added
  // escapes can still make the string grow.
  line.reserve(time.size() + event.source.size() + event.meta.size() + event.message.size() +
               event.data.size() + 16);
  line += time;
  line += " | ";
  line += LevelText(event.level);
  line += " | ";
  AppendField(line, event.source);
  line += " | ";
  AppendField(line, event.meta);
  line += " | ";
  AppendField(line, event.message);
  line += " | ";
  AppendField(line, reinterpret_cast<const char*>(event.data.data()), event.data.size());
  line += '\n';
  return line;
}

bool FormatEventsJob::Execute() {
  TransferEventsWriteContext& context = *context_;
  if (!context.lines.empty()) ASSERT_FAILED();
  context.lines.reserve(context.lines.size() + context.events.size());
  for (const HistoryEventPtr& event : context.events)
    context.lines.push_back(FormatEventLine(*event));
  // Read before the clear below; an empty batch keeps the earlier lastEventTime.
  if (!context.events.empty()) context.lastEventTime = context.events.back()->time.seconds;
  context.events.clear();
  return true;
}

bool FormatEventsJob::Complete() {
  TransferEventsWriteContext& context = *context_;
  if (context.lines.empty()) {
    ASSERT_FAILED();
    context.finished = true;
    ReleaseWaitingArchives(context.waiting);
  }
  OnEventsBatchFormatted(context_);
  return true;
}
