#pragma once

#include <string>

// The user named by an open's user id, shared between the peers that report
// the same user; passed with the opened-lock core event as the lock's owner.
struct SLResolvedUser {
  std::string name;
  std::string domain;
};
