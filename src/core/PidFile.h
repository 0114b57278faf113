#pragma once

#include <string>
#include <string_view>

// The pid file: one agent per storage folder. The process that runs holds an
// exclusive flock on it from the lock at start-up until it exits, and wrote
// its pid into it; the file stays on disk afterwards, and the next agent takes
// it over.
//
// The path is set by the configuration file's `pid_file` (at start-up and
// again on a reload, while other threads run) and read by the lock: any
// thread, under a lock of its own. The descriptor belongs to the main thread
// during start-up.
class PidFile {
 public:
  // Takes the path as given.
  static void SetPath(std::string_view path);
  // The path set, or "sync.pid" in the storage folder while none is set.
  static std::string GetPath();

  // Opens (creating it, 0600) and locks the file, or succeeds at once while
  // it is locked by this process. On failure message tells why: the file
  // cannot be opened ("Can't open pid file <path>. <error>"; a symbolic link
  // is not followed), or another process holds the lock ("Can't lock pid
  // file. It seems Quorvex Marlund Agent is already running", with " with
  // pid " and the first 19 bytes of the file when it holds any).
  static bool TryLock(std::string& message);
  // Writes "<pid>\n" over the locked file's content; false (and logged) when
  // the file is not locked or cannot be written.
  static bool WritePid();
  // Closes the file, which releases the lock. The first process of a
  // daemonising start calls it once the background process is forked, so
  // that the background process can take the lock.
  static void Unlock();
};

// How often and how far apart the start-up lock is tried: an agent that has
// just been told to stop (or the first process of a daemonising start) gets
// three seconds to let go of it.
constexpr int kPidFileLockTries = 30;
constexpr unsigned kPidFileLockRetryMs = 100;

// Start-up's lock of the pid file: PidFile::TryLock up to kPidFileLockTries
// times, kPidFileLockRetryMs apart. After the last failure the message goes
// to standard output as it is, exitStatus becomes 1 and the result is true:
// start-up ends.
bool LockPidFileWithRetries(int& exitStatus);
