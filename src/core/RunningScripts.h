#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The scripts this agent has started and not seen end, kept in a record file
// of the storage folder while they run, so that a start after a kill (or
// after a stop that let a script go) finds what the last run left: the
// script files it wrote and the processes of each script, which carry the
// script's mark in their environment (a session of their own included). A
// start ends those before any job can start its script again, so that a
// script never runs twice side by side.
//
// Threads: any thread, under mutex_ (script jobs run on disk threads of their
// own).
class RunningScripts {
 public:
  // The record's name in the storage folder.
  static constexpr const char* kFileName = "running_scripts.dat";
  // The variable whose value marks every process of one script.
  static constexpr const char* kMarkVariable = "QUORVEX_SCRIPT_RUN";

  explicit RunningScripts(std::string recordPath);
  RunningScripts(const RunningScripts&) = delete;
  RunningScripts& operator=(const RunningScripts&) = delete;

  // Ends what the record of an earlier run names (its script files removed,
  // its processes killed) and empties the record. At start, before jobs run.
  void EndLeftovers();
  // A script file about to be written, with the mark its processes carry;
  // the record holds both before the file exists. 0, or the error number of
  // a record that could not be written: the entry is then left out again and
  // the script must not start, for a kill would leave it unnamed.
  int Add(const std::string& mark, const std::string& scriptPath);
  // The script ended and its file is gone.
  void Remove(const std::string& mark);

 private:
  // Rewrites the record from entries_; 0, or the error number of a failure,
  // which is logged.
  int Save();

  std::mutex mutex_;
  const std::string recordPath_;
  // Mark to script file.
  std::map<std::string, std::string> entries_;
};

// "NAME=value" of the mark, as it stands in a marked environment.
std::string ScriptMarkEntry(const std::string& mark);
// Kills every process that carries the mark; the number killed.
int EndMarkedProcesses(const std::string& mark);
