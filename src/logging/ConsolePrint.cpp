#include "logging/ConsolePrint.h"

#include "util/FormatArgs.h"

void ConsolePrint(const char* text) {
  PrintToStdout("%S", text);
}

void ConsolePrintLine(const char* text) {
  PrintToStdout("%S\n", text);
}
