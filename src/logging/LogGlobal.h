#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "logging/LogOptions.h"
#include "util/ByteVector.h"

class BencodedList;

// The global functions through which start-up, shutdown, signal handlers, the
// web UI, feedback and the management console client drive the one log
// instance (LogClass::Instance). Callable from any thread.

// First log step of start-up: starts the writer with no folder and, when that
// succeeds, writes to standard error.
void LogStartEarly();
// Writes the queued lines, then opens the output the options describe.
bool LogOpen(const LogOptions& options);
// After daemonising: standard output and error follow the log file.
void LogRedirectStdio();
// Writes the lines waiting in the queue.
void LogFlush();
// The crash handler's flush: async-signal-safe, it takes no lock and waits
// at most waitMilliseconds for the writer to write what is queued.
void LogFlushFromSignal(int64_t waitMilliseconds);
// From now on no line is accepted; what is queued is written and the writer
// joined; the archive is stopped.
void LogStop();
// A writer runs (LogStartEarly or LogOpen started it, LogStop has not ended
// it).
bool LogHasWriter();
// Queues a copy of text as one line, without formatting.
void LogWriteRaw(const char* text);
// The log file's name; empty when there is none (callers then use
// "sync.log").
std::string LogGetFileName();
bool LogHasFolder();
// Creates the archive of rotated log files when the log has a folder.
void LogEnsureArchive();
// Rotates the log file now; unless noWait, returns once it is compressed.
// The rotated file's time stamp; 0 when the output is not a file.
int64_t LogRotateNow(bool noWait);
// Calls function(time, path) for each archived log file, oldest first, while
// it returns true.
void LogEnumerateArchives(
    const std::function<bool(int64_t time, const std::string& path)>& function);

// Called with each kept line that no earlier call delivered, then once with
// null; false stops (the rest stays for the next call).
using LogLineAppender = bool (*)(BencodedList* list, const char* line);
void LogEnumerateLines(LogLineAppender function, BencodedList* list);
// Every kept line, each followed by a line feed.
ByteVector LogLinesAsText();
// Installs the function called when an operation on the log's files fails
// (see LogClass::SetErrorHandler); an empty function removes it.
void LogSetErrorHandler(std::function<void(int32_t code, const std::string& message)> handler);
// Formats the value, writes "<name>: <value>" and stores it among the header
// values every later log file begins with.
void LogHeaderValue(const char* name, const char* format, ...);
