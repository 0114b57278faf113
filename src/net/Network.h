#pragma once

#include <cstdint>

// The network as a whole: started and stopped with the agent.
namespace Net {

// The program's own code for "the operation was refused by the network's
// own policy", carried where an error number is.
constexpr int32_t kPolicyRefusedError = 0x70000001;

// The text of a socket error number for logs and error reports: the agent's
// own words for the few numbers whose system texts mislead in a network
// report (EPERM, EFBIG, ECONNABORTED, ETIMEDOUT and kPolicyRefusedError),
// otherwise the system's text. The text lives in a buffer of the calling
// thread until its next call; null for 0. Any thread; never fails.
const char* SocketErrorToString(int32_t error);

}  // namespace Net
