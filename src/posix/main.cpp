#include <unistd.h>

#include <clocale>

#include "posix/AgentMain.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"

int main(int argc, char** argv) {
  // Started with a standard stream closed, the pid file or the log could
  // otherwise take its place and be lost when start-up redirects it.
  OpenMissingStandardDescriptors();
  setlocale(LC_ALL, "");
  // Numbers in files, settings and protocols are read and written in the "C" form.
  setlocale(LC_NUMERIC, "C");
  if (access("/dev/urandom", R_OK) != 0 && access("/dev/random", R_OK) != 0) {
    PrintToStdout("Unable to read neither /dev/urandom nor /dev/random, exit\n");
    return 1;
  }
  return AgentMain(argc, argv);
}
