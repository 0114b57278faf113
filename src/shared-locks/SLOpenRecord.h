#pragma once

#include <cstdint>
#include <string>

// One peer's open of a file under shared locks, as the lock server keeps it
// and hands a copy of it with the opened-lock core event.
struct SLOpenRecord {
  // The owner key of the peer.
  uint64_t owner = 0;
  // Bits 0 to 2: read (1), write (2), delete (4); without bits 1 and 2 the
  // open is read-only.
  uint32_t access = 0;
  // The accesses other opens may have at the same time, the same bits.
  uint32_t share = 0;
  // The client startup token the peer sent with the open.
  int32_t startup_token = 0;
  std::string process_name;
  // The user's SID text; the server resolves it to a name.
  std::string user_id;
  // The core's monotonic seconds when the open was last reported.
  int64_t refresh_time = 0;
  // The refresh time less the time since the open that the peer sent.
  int64_t open_time = 0;
  // When this agent recorded the open with its current masks; refreshes
  // keep it.
  int64_t local_creation_time = 0;
};
