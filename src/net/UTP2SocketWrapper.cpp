/*
 * Words a failed UTP2 send and leaves other codes to UtpStackCalls.
 */
#include "net/UTP2SocketWrapper.h"

const char* Utp2StackCalls::Reason(int code) {
  if (code == UTP2_ESENDFAILED) return "unsuccessful data sending";
  return UtpStackCalls::Reason(code);
}
