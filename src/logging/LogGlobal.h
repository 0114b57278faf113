#pragma once

// The global functions through which start-up, shutdown and signal handlers
// drive the one log instance.

// First log step of start-up: the log accepts lines, written to standard
// error until a log file is opened.
void LogStartEarly();
// Writes the lines waiting to be written.
void LogFlush();
// From now on no line is accepted.
void LogStop();
// Queues a copy of text as one line, without formatting.
void LogWriteRaw(const char* text);
