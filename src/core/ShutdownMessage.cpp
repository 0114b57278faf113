#include "core/ShutdownMessage.h"

#include "util/ExitStatus.h"

void ShutdownMessage::Run() {
  PostQuitCommand(exitCode_, reason_, force_ ? 1 : 0);
}
