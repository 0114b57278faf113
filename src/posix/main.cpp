#include <unistd.h>

#include <clocale>

#include "posix/AgentMain.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/RunProcess.h"

int main(int argc, char** argv) {
  // Started with a standard stream closed, the pid file or the log could
  // otherwise take its place and be lost when start-up redirects it.
  OpenMissingStandardDescriptors();
  // While the agent is one small thread: each script's run is then a fork of
  // this size, not of the agent's.
  StartRunServer(argc, argv);
  // Set here, before any thread of the agent starts: setlocale changes what
  // other threads' formatting reads while they run. The environment's locale,
  // then the agent's own "en_US.UTF-8" where the machine has it; numbers in
  // files, settings and protocols are read and written in the "C" form.
  setlocale(LC_ALL, "");
  setlocale(LC_ALL, "en_US.UTF-8");
  setlocale(LC_NUMERIC, "C");
  if (access("/dev/urandom", R_OK) != 0 && access("/dev/random", R_OK) != 0) {
    PrintToStdout("Unable to read neither /dev/urandom nor /dev/random, exit\n");
    return 1;
  }
  return AgentMain(argc, argv);
}
