#pragma once

#include <string>

// The credentials of a folder in OneDrive, as the credentials store keeps them.
// So far only where the folder's storage answers: its endpoint host, the
// service's public one unless set otherwise. A value; any thread.
struct ODCredentials {
  static constexpr const char* kDefaultEndpoint = "graph.microsoft.com";

  std::string endpoint = kDefaultEndpoint;
};
