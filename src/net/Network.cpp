#include "net/Network.h"

#include <cerrno>
#include <cstring>

namespace Net {

const char* SocketErrorToString(int32_t error) {
  switch (error) {
    case 0:
      return nullptr;
    case EPERM:
      return "Operation not permitted (blocked by a firewall or a security policy)";
    case EFBIG:
      return "File too large (the message is larger than the socket takes)";
    case ECONNABORTED:
      return "Connection aborted by the local system";
    case ETIMEDOUT:
      return "Connection timed out (the peer did not answer)";
    case kPolicyRefusedError:
      return "Refused by the network policy of the agent";
    default:
      break;
  }
  thread_local char text[256];
  // The GNU form returns its text, which may be a static string and not the
  // buffer.
  const char* system = strerror_r(error, text, sizeof(text));
  if (system != text) {
    std::strncpy(text, system, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
  }
  return text;
}

}  // namespace Net
