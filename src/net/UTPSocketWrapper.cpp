#include "net/UTPSocketWrapper.h"

const char* UtpStackCalls::Reason(int code) {
  switch (code) {
    case UTP_ECONNREFUSED:
      return "connection aborted";
    case UTP_ECONNRESET:
      return "connection declined";
    case UTP_ETIMEDOUT:
      return "timeout";
    default:
      return nullptr;
  }
}

bool UTPSocketWrapper::WriteData() {
  if (drainPending_ && HasSocket()) {
    drainPending_ = false;
    UtpEngine::ReadDrained(GetStackSocket());
  }
  return OlderUtpSocketWrapper::WriteData();
}

uint64_t UTPSocketWrapper::OnData(utp_callback_arguments* args) {
  OlderUtpSocketWrapper::OnData(args);
  UTPSocketWrapper* pipe = PipeOf(args);
  if (pipe == nullptr || args->len == 0) return 0;
  // The window update waits for the end of the pass: one per pass, however
  // many datagrams it delivered. The write-out's slot carries it.
  pipe->drainPending_ = true;
  pipe->RegisterPendingWriteDataFlush();
  return 0;
}
