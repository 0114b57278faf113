#pragma once

#include <string>

// The credentials of a folder in Azure Files, as the credentials store keeps them.
// So far only where the folder's storage answers: its endpoint host, the
// service's public one unless set otherwise. A value; any thread.
struct AfCredentials {
  static constexpr const char* kDefaultEndpoint = "file.core.windows.net";

  std::string endpoint = kDefaultEndpoint;
};
