#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ByteVector.h"

// How RunProcess starts one outside program; read only during the call.
struct ProcessRunParams {
  // arguments[0] is the program's path (no search in PATH); the whole list is
  // its argument vector. Must not be empty.
  std::vector<std::string> arguments;
  // "name=value" texts: the child's whole environment. None of the agent's
  // own variables reach the child.
  std::vector<std::string> environment;
  // When not empty, the child runs in this folder.
  std::string workingFolder;
  // When given, the working folder's device and inode as the caller reached
  // it: a child whose change into the folder's name lands anywhere else
  // fails as a missing folder does, the program never run.
  std::optional<std::pair<uint64_t, uint64_t>> workingFolderIdentity;
  // When given, the child's standard input is a pipe that holds these bytes
  // and then its end, so a secret never shows on a command line; otherwise
  // standard input stays the agent's. At most kMaxProcessInput bytes: they go
  // into the new pipe at once, which never blocks. Read only during the call.
  std::optional<std::string_view> input;
  // Seconds of silence (no output, no end of the child) after which the
  // child's process group is killed; 0 or less waits without bound. A run
  // that no keeper took in that time fails with ETIMEDOUT, nothing run.
  int32_t timeout = 0;
  // When given, each chunk the child writes comes here as it arrives (isError:
  // from its standard error) and nothing is collected in the result. The
  // collected texts are logged: a child whose output is secret is read here.
  std::function<void(ByteVector chunk, bool isError)> onData;
  // When given, called once before any output with the child's process id (-1
  // when it could not be started) and the write end of the abort channel: writing one byte
  // there, from any thread, aborts the run; the byte kLetGoByte lets the child
  // go instead: the call returns at once, and the child and what it started
  // run on unwaited. The descriptor is closed
  // when RunProcess returns; its user must be done with it by then.
  std::function<void(int processId, int abortDescriptor)> onStarted;
  // When given, asked as an abort arrives: the seconds of grace the child gets
  // before it is killed (0 or less: at once).
  std::function<int32_t()> abortDelay;
  // The agent's stop (EndRunsForStop) ends the run: one no keeper took yet
  // fails with ECANCELED, nothing run; a running one is killed; a keeper that
  // has not ended the run a few seconds after the stop is left to end it
  // alone, and the call returns.
  bool endsAtStop = false;
};

struct ProcessRunResult {
  // What the child wrote to its standard error (set-up failures of the child
  // included), or the time-out text.
  std::string errorText;
  // What the child wrote to its standard output.
  std::string outputText;
  // The exit status; 1 after a signal or a time-out; a system error number
  // when no run server took the run or it could not fork the keeper; -1 when
  // a pipe could not be made. A child that cannot set itself up exits with
  // 248 to 255 (see RunProcess.cpp).
  int32_t code = 0;
  // The child had ended but something it left still held its output past
  // the short read after its end: the run ended there, and what was left in
  // the child's group was killed.
  bool outputHeldPastExit = false;
};

// Written to the abort channel: the child is neither killed nor waited for.
constexpr char kLetGoByte = 'g';

// The most bytes ProcessRunParams::input takes: what a fresh pipe always holds.
constexpr size_t kMaxProcessInput = 4096;

// Runs the program in a process group of its own, under a keeper process
// that adopts every orphan of the run, feeds it the input when one is given
// and collects what it writes, each text up to the first zero byte. When the
// run ends (the child's end, a time-out, an abort, or the agent's death),
// every process the child started ends with it, whatever group, session or
// environment it took, but one that changed its user. The program inherits
// the caller's limits and ignored signals as they are at the call; its other
// handlers are the default. Blocks the calling thread until the child has
// ended or is let go (then the code is 1); the callbacks run on that thread,
// inside the call. A time-out or an abort kills the child's whole process
// group, then the rest of the run. Any thread, several at once: each call
// owns its descriptors and its child, and every descriptor it makes is closed
// before it returns (and never inherited by another call's child).
ProcessRunResult RunProcess(const ProcessRunParams& params);

// From now on every run that ends at the stop (ProcessRunParams::endsAtStop)
// ends within a bounded time, whatever its run server, keeper or program
// does; each says in the log how it ended. Any thread; once.
void EndRunsForStop();

// Starts the run server, the small process that forks each run's keeper, so
// that a run costs the fork of a process of its size rather than the
// caller's. First thing in main, before any thread starts and while the
// process is small; the arguments after the first are wiped from its copy,
// as is the environment. RunProcess starts one itself when none runs or the
// one there was has gone (a fork of the process as it is then, with no
// arguments to wipe). Any thread; true when one runs, else false with errno.
bool StartRunServer(int argc, char** argv);
