#include "core/RunningScripts.h"

#include <cerrno>
#include <sstream>
#include <utility>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/linux/ProcFiles.h"
#include "util/posix/WholeFile.h"

namespace {

// One line an entry: the mark, a tab, the script file's path. Marks are
// hexadecimal and paths the temporary folder's: neither holds a tab or a
// line break.
constexpr size_t kMaxRecordBytes = size_t{4} << 20;
// Only a file the agent named is removed, whatever the record says.
constexpr const char* kScriptFileMark = "/com.quorvex.MarlundAgent.";

}  // namespace

std::string ScriptMarkEntry(const std::string& mark) {
  std::string entry(RunningScripts::kMarkVariable);
  entry.append(1, '=').append(mark);
  return entry;
}

int EndMarkedProcesses(const std::string& mark) {
  return KillProcessesWithEnvironmentEntry(ScriptMarkEntry(mark));
}

RunningScripts::RunningScripts(std::string recordPath) : recordPath_(std::move(recordPath)) {}

void RunningScripts::EndLeftovers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  if (ReadWholeFile(recordPath_, kMaxRecordBytes, text) != 0) return;
  std::istringstream lines(text);
  int files = 0;
  int processes = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    processes += EndMarkedProcesses(line.substr(0, tab));
    const std::string path = line.substr(tab + 1);
    if (path.find(kScriptFileMark) != std::string::npos && OsFile::Unlink(path.c_str()) == 0) {
      ++files;
    }
  }
  if (files != 0 || processes != 0) {
    LogMessage(LogCategory::kCore,
               "SCRIPT: the last run left %d script files and %d script processes: ended", files,
               processes);
  }
  entries_.clear();
  Save();
}

int RunningScripts::Add(const std::string& mark, const std::string& scriptPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[mark] = scriptPath;
  const int error = Save();
  if (error != 0) entries_.erase(mark);
  return error;
}

void RunningScripts::Remove(const std::string& mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.erase(mark) != 0) Save();
}

int RunningScripts::Save() {
  std::string text;
  for (const auto& [mark, path] : entries_) text += mark + "\t" + path + "\n";
  if (ReplaceWholeFile(recordPath_, text)) return 0;
  const int error = errno != 0 ? errno : EIO;
  LogMessage(LogCategory::kCore, "SCRIPT: Unable to write \"%s\", err = %d", recordPath_.c_str(),
             error);
  return error;
}
