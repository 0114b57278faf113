#include "support/TestLog.h"

#include <cstring>

void LogTo(LogClass& log, const std::string& text) {
  LogLine line = log.AllocLine();
  if (!line.empty() && text.size() < line.capacity) {
    memcpy(line.text, text.data(), text.size());
    log.CommitLine(line, text.size());
    return;
  }
  log.AddText(line, text.data(), text.size());
}

bool OpenFileIn(LogClass& log, const std::string& folder, const std::string& name) {
  LogOptions options;
  options.mode = LogOptions::kFile;
  options.folder = folder;
  options.fileName = name;
  return log.Open(options);
}
