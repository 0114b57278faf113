#pragma once

#include <string>
#include <vector>

#include "util/BencEntity.h"

// One "get_peers" request the test tracker printed: the sender's host
// (without its port) and the request as it came.
struct TrackerRequest {
  std::string host;
  BencEntity request;
};

// The "get_peers" requests among the tracker's "frame <tcp|utp> <host:port>
// <hex>" lines, in the order they came; other frames are skipped.
std::vector<TrackerRequest> TrackerGetPeersRequests(const std::string& output);
