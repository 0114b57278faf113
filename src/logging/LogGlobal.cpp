#include "logging/LogGlobal.h"

#include <cstring>

#include "logging/LogClass.h"

void LogStartEarly() { LogClass::Instance().StartEarly(); }

void LogFlush() { LogClass::Instance().Flush(); }

void LogStop() {
  LogClass& log = LogClass::Instance();
  log.Flush();
  log.Stop();
}

void LogWriteRaw(const char* text) {
  if (text == nullptr) return;
  LogClass::Instance().CommitLine(text, strlen(text));
}
