#pragma once

// Messages to the terminal beside the log (the usage text, failures before
// the log exists): written to standard output, the log is not involved. Any
// thread.

// The text, without a line end.
void ConsolePrint(const char* text);
// The text followed by a line feed.
void ConsolePrintLine(const char* text);
